// SPDX-License-Identifier: MIT
// The plan of a run as a table: files in memory, a command line's files and
// role, and what the plan refuses or marks before anything is read.

#include "plan.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure.h"
#include "memory_file_system.h"

namespace quelmix {
namespace {

// All the files in memory hold these same bytes, so no row can depend on a difference in content:
// names, links and open streams make the cases.
const std::string kRecords(820, 'r');

// The defaults describe a run without backups or redirected streams that is accepted, so a row
// spells out only what departs from that.
struct Row {
  const char* what;
  std::map<std::string, std::string> links;  // symbolic links: name -> target
  std::vector<std::string> paths;
  Role role;
  BackupControl backup = BackupControl::kNone;
  std::map<int, std::string> streams;  // descriptor -> file it is open on
  // What the plan says: the refusal's file and error, or none.
  std::string refused;
  // Zero means the plan must be accepted, and `refused` is then not looked at.
  int error = 0;
  // May be shorter than `paths`: a file past its end is expected not to be taken again.
  std::vector<bool> again = {};  // which files are taken again
  bool report_to_errors = false;
};

// Each row builds its own file system, plans once and compares either the refusal or the marks on
// the files.
TEST(Plan, RefusesWhatWouldPutARecordInNoFile) {
  // In a merge the last path is the destination. With b.dat, a.dat~ and a.dat under simple
  // backups, saving a.dat would write a.dat~, which is also a source, so the plan must refuse.
  // Without backups, or with numbered ones, that name is not written and the same paths pass. The
  // expected path is the backup's own name: a.dat~ even where the command line says A.DAT~ or
  // reaches it through l.dat.
  const Row rows[] = {
      {"a clean-up alone", {}, {"a.dat"}, Role::kClean},
      {"a merge into a new file", {}, {"a.dat", "b.dat", "new.dat"}, Role::kMerge},
      {"a merge from the backup of its destination", {}, {"b.dat", "a.dat~", "a.dat"},
       Role::kMerge, BackupControl::kSimple, {}, "a.dat~", kErrorNamedOnCommandLine},
      {"the same without a backup", {}, {"b.dat", "a.dat~", "a.dat"}, Role::kMerge},
      // As a case-blind file system that tells no identity alike under two
      // spellings shows them: two files.
      {"a merge from the backup spelled in other letters", {}, {"b.dat", "A.DAT~", "a.dat"},
       Role::kMerge, BackupControl::kSimple, {}, "a.dat~", kErrorNamedOnCommandLine},
      {"a numbered backup is never another's file", {}, {"b.dat", "a.dat~", "a.dat"},
       Role::kMerge, BackupControl::kNumbered},
      {"--clean of a file and its backup", {}, {"a.dat", "a.dat~"}, Role::kClean,
       BackupControl::kSimple, {}, "a.dat~", kErrorNamedOnCommandLine},
      {"--clean of a file and the backup its run would make", {}, {"b.dat", "b.dat~"},
       Role::kClean, BackupControl::kSimple, {}, "b.dat~", kErrorNamedOnCommandLine},
      {"--clean through a link to the backup", {{"l.dat", "a.dat~"}}, {"a.dat", "l.dat"},
       Role::kClean, BackupControl::kExisting, {}, "a.dat~", kErrorNamedOnCommandLine},
      {"a backup that is the target's own file", {{"l.dat", "a.dat"}}, {"l.dat", "a.dat"},
       Role::kClean, BackupControl::kSimple, {}, "", 0, {false, true}},
      {"a file named twice is taken once", {}, {"a.dat", "b.dat", "a.dat"}, Role::kClean,
       BackupControl::kNone, {}, "", 0, {false, false, true}},
      {"a link to a file named before", {{"l.dat", "b.dat"}}, {"b.dat", "l.dat"}, Role::kClean,
       BackupControl::kNone, {}, "", 0, {false, true}},
      {"a listed file that is the standard output", {}, {"a.dat", "b.dat"}, Role::kList,
       BackupControl::kNone, {{1, "b.dat"}}, "b.dat", kErrorIsStandardOutput},
      {"a source that is the standard error", {}, {"a.dat", "b.dat", "d.dat"}, Role::kMerge,
       BackupControl::kNone, {{2, "a.dat"}}, "a.dat", kErrorIsStandardError},
      {"a file of --clean that is the standard output", {}, {"a.dat", "b.dat"}, Role::kClean,
       BackupControl::kNone, {{1, "b.dat"}}, "b.dat", kErrorIsStandardOutput},
      {"a backup that is the standard output", {}, {"a.dat"}, Role::kClean,
       BackupControl::kSimple, {{1, "a.dat~"}}, "a.dat~", kErrorIsStandardOutput},
      {"a backup that is the standard error", {}, {"a.dat"}, Role::kClean,
       BackupControl::kSimple, {{2, "a.dat~"}}, "a.dat~", kErrorIsStandardError},
      {"a merge written into the file the report goes to", {}, {"a.dat", "b.dat", "d.dat"},
       Role::kMerge, BackupControl::kNone, {{1, "d.dat"}}, "d.dat", kErrorIsStandardOutput},
      {"streams on other files", {}, {"a.dat", "b.dat", "d.dat"}, Role::kMerge,
       BackupControl::kSimple, {{1, "log"}, {2, "log"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::MemoryFileSystem file_system;
    // Neither new.dat nor b.dat~ is put here. The row that cleans b.dat and b.dat~ therefore needs
    // the clash found by name, before the backup exists.
    for (const char* name : {"a.dat", "b.dat", "a.dat~", "A.DAT~", "d.dat", "log"})
      file_system.Put(name, kRecords);
    for (const auto& [name, target] : row.links) file_system.Link(name, target);
    for (const auto& [number, path] : row.streams) file_system.OpenAsStream(number, path);
    // Taken after the links and streams are set up, so that a difference later can come only from
    // the planning.
    const std::vector<std::string> before = file_system.Paths();
    RunPlan plan;
    Failure failure;
    // The suffix is the same for all rows, which is why the table can write a simple backup of
    // a.dat as a.dat~.
    const bool planned = MakePlan(file_system, row.paths, row.role,
                                  BackupPlan{.control = row.backup, .suffix = "~"}, &plan, &failure);
    // Checked ahead of the branch on the error, so a refused plan too must leave the set of names
    // alone and close what it opened.
    EXPECT_EQ(file_system.Paths(), before) << "the plan made or removed a file";
    EXPECT_EQ(file_system.open_handles(), 0);
    if (row.error != 0) {
      EXPECT_FALSE(planned);
      EXPECT_EQ(failure.path, row.refused);
      EXPECT_EQ(failure.error, row.error);
      continue;
    }
    ASSERT_TRUE(planned) << failure.path << " " << failure.error;
    // A file taken again still has its entry, in command-line order. The assertion also keeps the
    // indexing below within bounds.
    ASSERT_EQ(plan.files.size(), row.paths.size());
    for (std::size_t k = 0; k < row.paths.size(); ++k)
      EXPECT_EQ(plan.files[k].again, k < row.again.size() && row.again[k]) << row.paths[k];
    EXPECT_EQ(plan.report_to_errors, row.report_to_errors);
  }
}

}  // namespace
}  // namespace quelmix
