// SPDX-License-Identifier: MIT
// The record files the benchmark runs on, built in memory from descriptions
// so that nothing large is kept in the repository.

#ifndef QUELMIX_BENCH_INPUTS_H_
#define QUELMIX_BENCH_INPUTS_H_

#include <cstdint>
#include <string>

namespace quelmix::bench {

/// A roster of `count` records of every weight class with about one slot in
/// ten invalid, each record's carried bytes different: the clean-up input.
std::string Roster(std::uint64_t count);

/// A small second source for a merge with the roster: some names taken from
/// it, some new, some invalid.
std::string SmallSecond();

/// The first source of the worst-case merge: `count` - 1 invalid records of
/// distinct names, then one valid heavy record named "Anchor". A scan of it
/// in file order reaches its last record for every second-source record.
std::string WorstFirst(std::uint64_t count);

/// The second source of the worst-case merge: `count` valid light records
/// that clash only with the first source's last record, by name ("Anchor")
/// or, under a name of their own, by weight class.
std::string WorstSecond(std::uint64_t count);

/// How the names of a lookup merge are chosen.
enum class Names {
  kPlain,      ///< "Plain 0", "Plain 1", …
  kColliding,  ///< 20 bytes each, all of one std::hash<std::string_view> value
};

/// The first source of a lookup merge: `count` - 1 invalid records, then one
/// valid heavy record, named from `names`.
std::string LookupFirst(std::uint64_t count, Names names);

/// The second source of a lookup merge: `count` valid light records, each
/// looked up by name and refused, every other one by the name of an earlier
/// first-source record, the rest, under names of their own, by the class of
/// the first source's last record.
std::string LookupSecond(std::uint64_t count, Names names);

}  // namespace quelmix::bench

#endif  // QUELMIX_BENCH_INPUTS_H_
