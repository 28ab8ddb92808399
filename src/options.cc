// SPDX-License-Identifier: MIT
#include "options.h"

namespace quelmix {
namespace {

constexpr OptionEntry kOptions[] = {
    {Option::kCheck, 'n', "check", "dry-run", Takes::kNothing, ""},
    {Option::kClean, '\0', "clean", "", Takes::kNothing, ""},
    {Option::kQuiet, 'q', "quiet", "", Takes::kNothing, ""},
    {Option::kSalvage, '\0', "salvage", "", Takes::kNothing, ""},
    {Option::kBackup, 'b', "backup", "", Takes::kOptional, "CONTROL"},
    {Option::kSuffix, 'S', "suffix", "", Takes::kValue, "SUFFIX"},
    {Option::kList, '\0', "list", "", Takes::kNothing, ""},
    {Option::kJson, '\0', "json", "", Takes::kNothing, ""},
    {Option::kSummary, '\0', "summary", "", Takes::kNothing, ""},
    {Option::kHelp, 'h', "help", "", Takes::kNothing, ""},
    {Option::kVersion, 'V', "version", "", Takes::kNothing, ""},
};

const OptionEntry* FindLong(std::string_view name) {
  for (const OptionEntry& entry : kOptions)
    if (name == entry.long_name ||
        (!entry.other_long_name.empty() && name == entry.other_long_name))
      return &entry;
  return nullptr;
}

const OptionEntry* FindShort(char name) {
  for (const OptionEntry& entry : kOptions)
    if (entry.short_name != '\0' && name == entry.short_name) return &entry;
  return nullptr;
}

// Whether `word` asks for help in the host's own way: "/?" on Windows.
bool IsHostHelpWord(const std::string& word) {
#ifdef _WIN32
  return word == "/?";
#else
  (void)word;
  return false;
#endif
}

// The reading so far: the first usage error, and whether help or version
// was asked for before any.
class Reading {
 public:
  explicit Reading(Options* options) : options_(*options) {}

  // Takes one option, with its value where it has one (null where not).
  void Take(const OptionEntry& entry, const std::string* value) {
    switch (entry.option) {
      case Option::kCheck:
        options_.check = true;
        break;
      case Option::kClean:
        clean_ = true;
        break;
      case Option::kQuiet:
        options_.quiet = true;
        break;
      case Option::kSalvage:
        options_.salvage = true;
        break;
      case Option::kBackup:
        // A later -b keeps the CONTROL an earlier --backup=CONTROL gave.
        options_.backup = true;
        if (value) options_.control = *value;
        break;
      case Option::kSuffix:
        options_.backup = true;
        options_.suffix = *value;
        break;
      case Option::kList:
        list_ = true;
        break;
      case Option::kJson:
        options_.json = true;
        break;
      case Option::kSummary:
        options_.summary = true;
        break;
      case Option::kHelp:
        End(Request::kHelp);
        break;
      case Option::kVersion:
        End(Request::kVersion);
        break;
    }
  }

  // A usage error: the first one counts, and ends the reading but for
  // --check.
  void Misused(Misuse misuse, std::string word) {
    if (!misuse_) misuse_ = Failure::Usage(misuse, std::move(word), 0);
  }

  // Help or version, unless a usage error came first.
  void End(Request request) {
    if (!misuse_ && !ended_) ended_ = request;
  }

  bool ended() const { return ended_.has_value(); }
  Request Finish(Failure* failure);

 private:
  // What the options together ask for, once every word is read.
  std::optional<Failure> Combine() const;

  Options& options_;
  bool list_ = false;
  bool clean_ = false;
  std::optional<Failure> misuse_;
  std::optional<Request> ended_;
};

std::optional<Failure> Reading::Combine() const {
  const std::size_t files = options_.files.size();
  if (list_ && options_.salvage) return Failure::Usage(Misuse::kSalvageWithList, "", 0);
  if (list_ && (options_.check || clean_)) return Failure::Usage(Misuse::kListAlone, "", 0);
  if (options_.summary && !list_) return Failure::Usage(Misuse::kSummaryWithoutList, "", 0);
  if (list_ || clean_ || options_.salvage) {
    if (files == 0)
      return Failure::Usage(Misuse::kNoFile,
                            list_    ? "--list"
                            : clean_ ? "--clean"
                                     : "--salvage",
                            0);
    return std::nullopt;
  }
  if (files != 1 && files != 3) return Failure::Usage(Misuse::kFileCount, "", files);
  return std::nullopt;
}

Request Reading::Finish(Failure* failure) {
  if (ended_) return *ended_;
  if (!misuse_) misuse_ = Combine();
  if (misuse_) {
    *failure = std::move(*misuse_);
    return Request::kUsageError;
  }
  if (list_)
    options_.mode = Options::Mode::kList;
  else if (clean_ || options_.salvage)
    options_.mode = Options::Mode::kClean;
  return Request::kRun;
}

// Reads "--name" or "--name=value", and the next word when the option takes
// a value and has none after '='.
void ReadLong(const std::vector<std::string>& words, std::size_t* i, Reading& reading) {
  const std::string& word = words[*i];
  const std::size_t equals = word.find('=');
  const std::string name = word.substr(0, equals);
  const OptionEntry* entry = FindLong(std::string_view(name).substr(2));
  if (!entry) return reading.Misused(Misuse::kUnknownOption, word);
  const bool attached = equals != std::string::npos;
  std::string value = attached ? word.substr(equals + 1) : "";
  switch (entry->takes) {
    case Takes::kNothing:
      if (attached) return reading.Misused(Misuse::kTakesNoArgument, name);
      break;
    case Takes::kOptional:
      break;
    case Takes::kValue:
      if (attached) break;
      if (*i + 1 == words.size()) return reading.Misused(Misuse::kNoSuffix, name);
      value = words[++*i];
      break;
  }
  reading.Take(*entry, attached || entry->takes == Takes::kValue ? &value : nullptr);
}

// Reads a bundle of short options, "-qb", up to one that takes a value: the
// rest of the word is that value, or the next word when nothing is left.
void ReadShort(const std::vector<std::string>& words, std::size_t* i, Reading& reading) {
  const std::string& word = words[*i];
  for (std::size_t at = 1; at < word.size() && !reading.ended(); ++at) {
    const OptionEntry* entry = FindShort(word[at]);
    if (!entry) {
      reading.Misused(Misuse::kInvalidOption, std::string(1, word[at]));
      continue;
    }
    if (entry->takes != Takes::kValue) {
      reading.Take(*entry, nullptr);
      continue;
    }
    if (at + 1 < word.size()) {
      const std::string value = word.substr(at + 1);
      return reading.Take(*entry, &value);
    }
    if (*i + 1 == words.size())
      return reading.Misused(Misuse::kNoSuffix, std::string{'-', entry->short_name});
    return reading.Take(*entry, &words[++*i]);
  }
}

}  // namespace

std::span<const OptionEntry> OptionTable() { return kOptions; }

Request ReadOptions(const std::vector<std::string>& words, Options* options, Failure* failure) {
  Reading reading(options);
  for (std::size_t i = 0; i < words.size() && !reading.ended(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      options->files.insert(options->files.end(),
                            words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (IsHostHelpWord(word)) {
      reading.End(Request::kHelp);
    } else if (word.size() < 2 || word[0] != '-') {
      // A lone "-" is a file name too: standard input, where a file is read.
      options->files.push_back(word);
    } else if (word[1] == '-') {
      ReadLong(words, &i, reading);
    } else {
      ReadShort(words, &i, reading);
    }
  }
  return reading.Finish(failure);
}

}  // namespace quelmix
