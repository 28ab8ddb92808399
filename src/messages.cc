// SPDX-License-Identifier: MIT
#include "messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "display.h"
#include "json.h"
#include "listing.h"
#include "report.h"
#include "options.h"
#include "record.h"

namespace quelmix::messages {
namespace {

// Builds the program's texts as bytes, appended to a caller's string or returned as a new one;
// writing them to a stream is left to the caller. Small helpers for fields, numbers and floats
// serve the report lines, the listing, the JSON objects and the help. Functions that write one
// record take the file's part of the line ready made, such as FileField or JsonFileFields returns,
// so it is not built again for each record. Failures go through Describe, which splits the text
// between the two standard streams, and DescribeFor, which adapts that split to a JSON report.
constexpr std::size_t kFileWidth = 10;
constexpr std::size_t kNameWidth = 15;

// At most `width` bytes of `text`, blank-filled to `width` bytes: printf's
// "%-10.10s" for a width of 10, on bytes rather than characters.
void AppendField(std::string& out, std::string_view text, std::size_t width) {
  // substr stops at the end of a shorter text, so `shown` is at most `width` bytes and the
  // subtraction below cannot wrap. With a width of 10, 7 bytes get 3 blanks and 12 bytes lose
  // their last 2.
  const std::string_view shown = text.substr(0, width);
  out.append(shown);
  out.append(width - shown.size(), ' ');
}

// The decimal digits of `value`: every count and size is printed unsigned,
// in 64 bits.
void AppendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  std::size_t n = 0;
  // The body runs once even for 0, which so prints as "0" and not as nothing. Digits come out
  // lowest first: 305 is stored as 5, 0, 3 and then pushed from the end back.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// "<file> : <name> -> " — the common head of every per-record line.
void AppendRecordHead(std::string& out, std::string_view file_field, std::string_view name) {
  // Appended as it stands: the caller has already cut and filled it to its width, as FileField
  // does.
  out.append(file_field);
  out.append(" : ");
  // The name stops at its first zero byte; Name() already cut it there.
  AppendField(out, name, kNameWidth);
  out.append(" -> ");
}

// The shortest decimal that reads back as the same float.
void AppendFloat(std::string& out, float value) {
  // to_chars may spell a NaN with a sign or a suffix; this gives them all one spelling. The
  // infinities go on to to_chars, which writes "inf" or "-inf".
  if (std::isnan(value)) {
    out.append("nan");
    return;
  }
  // The shortest form of a float, such as -1.1754944e-38, is about 15 characters at the longest,
  // so 32 bytes hold it. to_chars adds no final zero byte: result.ptr marks the end. It also
  // ignores the locale, so the decimal point stays a point, as JSON needs.
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

// Help begins with these same lines, so a change here shows there too.
void Usage(std::string& out) {
  out.append("Deridi Doraz Odedeza v1.1\n");
  out.append("Usage : >quelmix source1 source2 destination<\n");
  out.append("or      >quelmix source< to cleanup file if corrupted\n");
}

namespace {

// The column the help's option names take, when they fit in it.
constexpr std::size_t kHelpNamesWidth = 13;

// What an option does, as the help says it in one line.
std::string_view OptionPurpose(Option option) {
  // There is no default label, so a compiler that warns of enumerators left out of a switch can
  // point at an option added without a text.
  switch (option) {
    case Option::kCheck:
      return "do everything but write: same lines, same status";
    case Option::kClean:
      return "clean each file named, in turn, whatever their number";
    case Option::kQuiet:
      return "leave out the per-record lines (with --check: all but failures)";
    case Option::kSalvage:
      return "clean files cut short: keep whole records, and a backup";
    case Option::kBackup:
      return "keep the old file: none, simple, existing, numbered";
    case Option::kSuffix:
      return "the suffix of a simple backup (default ~)";
    case Option::kList:
      return "print what the files hold, one record a line, tab-separated";
    case Option::kJson:
      return "JSON Lines: an object a record (a file with --summary), a run";
    case Option::kSummary:
      return "with --list: one line a file, its counts";
    case Option::kHelp:
      return "print this text";
    case Option::kVersion:
      return "print the version";
  }
  // Reached only by a value with no case above; its help line would end after the names.
  return "";
}

// "  -b, --backup[=CONTROL]  keep ...": the names of an option, then what it
// does, in a column of its own where the names leave room for one.
void AppendOptionLine(std::string& out, const OptionEntry& entry) {
  // The names are gathered apart first because the width of their column depends on their whole
  // length.
  std::string names;
  // A zero byte means the option has no short form; its line then starts with the long name, not
  // moved right to line up with the others.
  if (entry.short_name != '\0') {
    names.push_back('-');
    names.push_back(entry.short_name);
    names.append(", ");
  }
  names.append("--");
  names.append(entry.long_name);
  if (entry.takes == Takes::kOptional) {
    names.append("[=");
    names.append(entry.value_name);
    names.push_back(']');
  } else if (entry.takes == Takes::kValue) {
    names.push_back('=');
    names.append(entry.value_name);
  }
  if (!entry.other_long_name.empty()) {
    names.append(", --");
    names.append(entry.other_long_name);
  }
  out.append("  ");
  // AppendField cuts what is longer than its width, so the width grows with the names. Names of 11
  // bytes get 2 blanks, while the 22 bytes of "-b, --backup[=CONTROL]" are written whole and push
  // their purpose to the right.
  AppendField(out, names, std::max<std::size_t>(names.size(), kHelpNamesWidth));
  out.append("  ");
  out.append(OptionPurpose(entry.option));
  out.push_back('\n');
}

}  // namespace

void Help(std::string& out) {
  Usage(out);
  // The record limit is spelled out in this text, while RecordLine and AppendReason print
  // kMergeLimit: a change of the limit has to be made in both places.
  out.append(
      "\n"
      "  quelmix [-nqb] [-S SUFFIX] [OPTION]... [--] source\n"
      "  quelmix [-nqb] [-S SUFFIX] [OPTION]... [--] source1 source2 destination\n"
      "  quelmix --clean [-nqb] [-S SUFFIX] [OPTION]... [--] file...\n"
      "  quelmix --salvage [-nqb] [-S SUFFIX] [OPTION]... [--] file...\n"
      "  quelmix --list [--json] [--summary] [--] {file|-}...\n"
      "\n"
      "With one file, quelmix rewrites it with its valid records only, in their\n"
      "order, and reports every record and how many were erased; a file with\n"
      "nothing to erase is left as it is. With three, it writes the valid records\n"
      "of source1 to destination, then adds each valid record of source2 that\n"
      "shares its name with no record of source1, is of the weight class of every\n"
      "valid record of source1 and fits under 90 records, and reports every\n"
      "decision and a summary. The output replaces its target only once it is\n"
      "complete; until then the target keeps its old bytes. A file - of --list\n"
      "is standard input.\n"
      "\n"
      "Options, anywhere before --; short ones bundle (-qb) and take a value\n"
      "attached (-S.bak) or as the next word (-S .bak):\n");
  // An option added to the table gets its line here by itself, in the table's order; only its
  // purpose has to be added, in OptionPurpose.
  for (const OptionEntry& entry : OptionTable()) AppendOptionLine(out, entry);
  out.append(
      "  --             end the options: every word after it is a file name\n"
      "\n"
      "Exit status: a run 0 when it completed, 1 when it failed; --clean and\n"
      "--salvage 1 when any file failed. A check 0 when every record would be\n"
      "kept, 1 when some would not (or bytes would be cut), 2 when the run would\n"
      "fail. A listing 0 when every file was listed, 1 when one could not be.\n"
      "\n"
      "See quelmix(1).\n");
}

void Version(std::string& out) {
  // QUELMIX_VERSION has to be a string literal, since it is joined with its neighbours at compile
  // time.
  out.append("quelmix " QUELMIX_VERSION "\n");
  out.append("License MIT <https://opensource.org/license/mit>: there is NO WARRANTY.\n");
}

// A view of a literal, so nothing is allocated: main asks for this line after a std::bad_alloc,
// when building a string could fail again.
std::string_view OutOfMemory() { return "quelmix: Cannot allocate memory\n"; }

// Here and in the notices below, the path goes in byte for byte; control bytes are not masked at
// this point.
std::string WaitingForAnotherRun(std::string_view path) {
  std::string line(path);
  line.append(": Waiting for another run on it to end\n");
  return line;
}

std::string NamedAgain(std::string_view path) {
  std::string line(path);
  line.append(": Named more than once; taken once\n");
  return line;
}

std::string WouldReplaceRecords(std::string_view path, std::uint64_t valid) {
  std::string line(path);
  line.append(": Would be replaced with its ");
  AppendNumber(line, valid);
  // Only a count of exactly 1 takes the singular; 0 reads "its 0 valid quelms".
  line.append(valid == 1 ? " valid quelm; -b keeps it\n" : " valid quelms; -b keeps them\n");
  return line;
}

std::string CannotCountRecords(std::string_view path) {
  std::string line(path);
  line.append(": Cannot be read to count its quelms; -b keeps them\n");
  return line;
}

std::string CheckedOnly() { return "quelmix: a check: nothing was written\n"; }

// Makes the fixed-width file column that RecordLine takes: "source1" gets 3 blanks, and
// "destination" becomes "destinatio". The cut is for show only, so the result must not be used to
// open a file.
std::string FileField(std::string_view path) {
  std::string field;
  AppendField(field, path, kFileWidth);
  return field;
}

void RecordCount(std::string& out, std::string_view path, std::uint64_t count) {
  // Unlike RecordLine, this fits the path to the column itself. A field already 10 bytes wide
  // passes through unchanged, so a path and a ready field both work.
  AppendField(out, path, kFileWidth);
  out.append(" consists of ");
  AppendNumber(out, count);
  out.append(" quelms\n");
}

// For kOverLimit the caller has to pass the destination's field instead of a source's, because the
// line then names the full file and leaves the record's name out.
void RecordLine(std::string& out, std::string_view file_field, std::string_view name,
                const Decision& decision) {
  if (decision.verdict == Verdict::kOverLimit) {
    // Not about the record: about the destination, which is full.
    AppendNumber(out, kMergeLimit);
    out.append(" quelms is maximum for ");
    out.append(file_field);
    out.push_back('\n');
    return;
  }
  AppendRecordHead(out, file_field, name);
  // These texts end their own line, since AppendRecordHead leaves it open after the arrow.
  switch (decision.verdict) {
    case Verdict::kWritten:
      out.append("quelm written\n");
      break;
    case Verdict::kInvalid:
      out.append("invalid slot !\n");
      break;
    case Verdict::kDuplicateQuelm:
      out.append("duplicate quelm\n");
      break;
    case Verdict::kDuplicateName:
      out.append("duplicate name\n");
      break;
    case Verdict::kAdded:
      out.append("quelm added\n");
      break;
    case Verdict::kOtherClass:
      out.append("is ");
      // The two classes are indexes into kClassNames. MergeIndex::Decide sets them for kOtherClass
      // and leaves them out of its other verdicts, so the other cases must not read them.
      out.append(kClassNames[decision.record_class]);
      out.append(", should be ");
      out.append(kClassNames[decision.first_class]);
      out.append(" !\n");
      break;
    // Kept so that the switch names this verdict too; the early return above means it is not
    // reached.
    case Verdict::kOverLimit:
      break;  // written above
  }
}

void Cleaned(std::string& out, std::string_view path, std::uint64_t erased) {
  // The path is given whole, not cut to the 10 bytes of the record lines, so two files whose names
  // begin alike can be told apart here.
  out.append(path);
  out.append(" cleaned, ");
  AppendNumber(out, erased);
  out.append(" invalid slot(s) erased\n");
}

void SalvageCut(std::string& out, std::string_view path, std::uint64_t bytes) {
  out.append(path);
  out.append(": ");
  AppendNumber(out, bytes);
  out.append(bytes == 1 ? " byte" : " bytes");
  out.append(" after the last whole record cut\n");
}

void BackupKept(std::string& out, std::string_view target, std::string_view backup) {
  out.append(target);
  out.append(": old file kept as ");
  out.append(backup);
  out.push_back('\n');
}

// All four counts are written even when they are 0, so the line keeps one shape for whatever reads
// it.
void CleanedTotals(std::string& out, const CleanTotals& totals) {
  out.append("Total: ");
  AppendNumber(out, totals.cleaned);
  out.append(" file(s) cleaned, ");
  AppendNumber(out, totals.erased);
  out.append(" invalid slot(s) erased, ");
  AppendNumber(out, totals.cut);
  out.append(" byte(s) cut, ");
  AppendNumber(out, totals.failed);
  out.append(" file(s) failed\n");
}

// One call appends two lines, the break coming before the arrow. The three paths are written
// whole.
void MergeSummary(std::string& out, std::string_view source1, std::uint64_t first_count,
                  std::string_view source2, std::uint64_t second_count,
                  std::string_view destination, std::uint64_t written) {
  out.append("Merged ");
  out.append(source1);
  out.append(" [");
  AppendNumber(out, first_count);
  out.append(" slots] with ");
  out.append(source2);
  out.append(" [");
  AppendNumber(out, second_count);
  out.append(" slots]\n=> ");
  out.append(destination);
  out.append(" [");
  AppendNumber(out, written);
  out.append(" quelms]\n");
}

// These eight columns have to stay in the order in which ListLine writes its fields.
void ListHeader(std::string& out) {
  out.append("file\tindex\tname\tchassis\tclass\tweight\tcost\tvalidity\n");
}

void SummaryHeader(std::string& out) {
  out.append("file\trecords\tvalid\tinvalid");
  // One column for each weight class, in the order of kClassNames. SummaryLine walks of_class in
  // the same index order, which is what keeps each count under its name.
  for (const char* name : kClassNames) {
    out.push_back('\t');
    out.append(name);
  }
  out.append("\tduplicate_names\n");
}

void SummaryLine(std::string& out, std::string_view file, const FileSummary& summary) {
  out.append(file);
  for (const std::uint64_t count :
       {summary.records, summary.valid, summary.records - summary.valid}) {
    out.push_back('\t');
    AppendNumber(out, count);
  }
  // Only valid records are counted by class, so these columns add up to the valid one. The
  // duplicate count after them takes in invalid records' names as well.
  for (const std::uint64_t count : summary.of_class) {
    out.push_back('\t');
    AppendNumber(out, count);
  }
  out.push_back('\t');
  AppendNumber(out, summary.duplicate_names);
  out.push_back('\n');
}

void SummaryJsonLine(std::string& out, std::string_view file_fields, const FileSummary& summary) {
  out.push_back('{');
  // `file_fields` holds members without braces or a comma at the end, as JsonFileFields returns
  // them, so what follows has to start with a comma.
  out.append(file_fields);
  out.append(",\"records\":");
  AppendNumber(out, summary.records);
  out.append(",\"valid\":");
  AppendNumber(out, summary.valid);
  out.append(",\"invalid\":");
  AppendNumber(out, summary.records - summary.valid);
  for (int k = 0; k < kClassCount; ++k) {
    out.append(",\"");
    // The class names become JSON keys without escaping, so none of them may hold a quote, a
    // backslash or a control character.
    out.append(kClassNames[k]);
    out.append("\":");
    AppendNumber(out, summary.of_class[k]);
  }
  out.append(",\"duplicate_names\":");
  AppendNumber(out, summary.duplicate_names);
  out.append("}\n");
}

// Writes one field for each column of ListHeader. An invalid record gets a full line as well, with
// whatever its fields hold.
void ListLine(std::string& out, std::string_view file, std::uint64_t index,
              const unsigned char* record) {
  out.append(file);
  out.push_back('\t');
  AppendNumber(out, index);
  out.push_back('\t');
  out.append(Listed(Name(record)));
  out.push_back('\t');
  const unsigned chassis = Chassis(record);
  AppendNumber(out, chassis);
  out.push_back('\t');
  // The class follows from the chassis alone, whatever the weight.
  out.append(HasWeightClass(record) ? kClassNames[WeightClass(record)] : "-");
  out.push_back('\t');
  // A weight that is no finite number stays in its column as the text "nan", "inf" or "-inf";
  // ListJsonLine has to treat those apart.
  AppendFloat(out, Weight(record));
  out.push_back('\t');
  AppendNumber(out, Cost(record));
  // Validity is judged apart from the class column, so a record can show a class and still be
  // invalid.
  out.append(IsValid(record) ? "\tvalid\n" : "\tinvalid\n");
}

namespace {

// Why a record was left out, in the words of its report line.
void AppendReason(std::string& out, const Decision& decision) {
  // The words come without the " !" and the line end of RecordLine, because DecisionJsonLine puts
  // them inside a JSON string. They go in unescaped, so a new reason must hold no quote or
  // backslash.
  switch (decision.verdict) {
    case Verdict::kInvalid:
      out.append("invalid slot");
      break;
    case Verdict::kDuplicateQuelm:
      out.append("duplicate quelm");
      break;
    case Verdict::kDuplicateName:
      out.append("duplicate name");
      break;
    case Verdict::kOtherClass:
      out.append("is ");
      out.append(kClassNames[decision.record_class]);
      out.append(", should be ");
      out.append(kClassNames[decision.first_class]);
      break;
    case Verdict::kOverLimit:
      AppendNumber(out, kMergeLimit);
      out.append(" quelms is maximum");
      break;
    // Records that were kept have no reason; DecisionJsonLine does not ask for one.
    case Verdict::kWritten:
    case Verdict::kAdded:
      break;
  }
}

}  // namespace

// These are fixed words for programs to compare, free of blanks; the wording meant for people is
// in AppendReason. Changing one changes the JSON output's format.
std::string_view VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kWritten:
      return "written";
    case Verdict::kInvalid:
      return "invalid";
    case Verdict::kDuplicateQuelm:
      return "duplicate_quelm";
    case Verdict::kDuplicateName:
      return "duplicate_name";
    case Verdict::kOtherClass:
      return "other_class";
    case Verdict::kAdded:
      return "added";
    case Verdict::kOverLimit:
      return "over_limit";
  }
  return "";
}

void DecisionJsonLine(std::string& out, std::string_view file_fields, std::uint64_t index,
                      const unsigned char* record, const Decision& decision) {
  // The type tells a record's object from the one that RunJsonLine writes, whose type is
  // "summary".
  out.append("{\"type\":\"record\",");
  out.append(file_fields);
  out.append(",\"index\":");
  AppendNumber(out, index);
  out.push_back(',');
  AppendJsonBytes(out, "name", Name(record));
  out.append(",\"verdict\":\"");
  out.append(VerdictWord(decision.verdict));
  out.push_back('"');
  // The reason key is left out, not set to null, for a record that was written or added, so a
  // reader has to allow for its absence.
  if (decision.verdict != Verdict::kWritten && decision.verdict != Verdict::kAdded) {
    out.append(",\"reason\":\"");
    AppendReason(out, decision);
    out.push_back('"');
  }
  out.append("}\n");
}

void RunJsonLine(std::string& out, const RunSummary& summary) {
  out.append("{\"type\":\"summary\"");
  // Each key stands beside its value, so the loop cannot pair them wrongly. All six are written
  // whatever the kind of run, with 0 where nothing was counted.
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"read", summary.read},   {"written", summary.written}, {"erased", summary.erased},
      {"added", summary.added}, {"refused", summary.refused}, {"cut", summary.cut}};
  for (const auto& [key, count] : counts) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
    AppendNumber(out, count);
  }
  out.push_back(',');
  AppendJsonBytes(out, "file", summary.target);
  out.push_back(',');
  // An empty name stands for no backup. Both keys are still written, as null, so the object has
  // the same keys either way; AppendJsonBytes would write an empty string, as if a backup had an
  // empty name.
  if (summary.backup.empty())
    out.append("\"backup\":null,\"backup_hex\":null");
  else
    AppendJsonBytes(out, "backup", summary.backup);
  out.append("}\n");
}

// The path "a" gives "file":"a","file_hex":"61", ready to be put after an opening brace or another
// member. FileLister builds it once for a file and reuses it on each line.
std::string JsonFileFields(std::string_view path) {
  std::string fields;
  AppendJsonBytes(fields, "file", path);
  return fields;
}

void ListJsonLine(std::string& out, std::string_view file_fields, std::uint64_t index,
                  const unsigned char* record) {
  // Unlike the objects of DecisionJsonLine, this one has no type key.
  out.push_back('{');
  out.append(file_fields);
  out.append(",\"index\":");
  AppendNumber(out, index);
  out.push_back(',');
  AppendJsonBytes(out, "name", Name(record));
  out.append(",\"chassis\":");
  const unsigned chassis = Chassis(record);
  AppendNumber(out, chassis);
  out.append(",\"class\":");
  // kClassNames may be indexed only after this test. A record without a class gets a bare null,
  // where ListLine writes "-".
  if (HasWeightClass(record)) {
    out.push_back('"');
    out.append(kClassNames[WeightClass(record)]);
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.append(",\"weight\":");
  // A number where JSON has one, so that every weight is a number or null;
  // NaN and the infinities are null, with their text as the listing spells
  // it beside.
  const float weight = Weight(record);
  if (std::isfinite(weight)) {
    // What to_chars writes for a finite float is a JSON number as it stands, with an exponent too,
    // as in 1e+20.
    AppendFloat(out, weight);
  } else {
    // Minus infinity becomes "weight":null,"weight_text":"-inf". The extra key appears only in
    // this case.
    out.append("null,\"weight_text\":\"");
    AppendFloat(out, weight);
    out.push_back('"');
  }
  out.append(",\"cost\":");
  AppendNumber(out, Cost(record));
  out.append(IsValid(record) ? ",\"valid\":true}\n" : ",\"valid\":false}\n");
}

// The kError codes are the program's own, yet travel in the same int as errno values. They are
// tested first, since strerror has no fitting text for them, and none may have the value of a real
// errno that can arrive here.
std::string SystemMessage(int error) {
  // A read that ends early without an error leaves errno meaningless.
  if (error == kErrorShortRead) return "Unexpected end of file";
  if (error == kErrorSourceChanged)
    return "Changed by another process during the run; not replaced";
  if (error == kErrorBlockDevice) return "Is a block device; not written";
  if (error == kErrorWrittenInPlace) return "Is a source of the run; not written in place";
  if (error == kErrorIsStandardOutput) return "Is also the standard output; nothing written";
  if (error == kErrorIsStandardError) return "Is also the standard error; nothing written";
  if (error == kErrorNamedOnCommandLine) return "Is also named on the command line; not replaced";
  if (error == kErrorNothingToWrite) return "No quelm to write; left as it was";
  // The 10 s is plain text: nothing here ties it to the time actually waited for the lock, so the
  // two have to be changed together.
  if (error == kErrorLockHeld) return "Held by another process for 10 s; not replaced";
  // strerror may reuse its buffer on a later call; returning a std::string copies the text before
  // that can happen.
  return std::strerror(error);
}

// The first part need not be a file: Describe also passes labels such as "standard output".
// Masking for a terminal has to be done before, as this adds the text unchanged.
std::string SystemErrorLine(std::string_view path, int error) {
  std::string line(path);
  line.append(": ");
  line.append(SystemMessage(error));
  line.push_back('\n');
  return line;
}

// The two lines after the usage text: what was wrong, and where to look.
std::string UsageProblem(Misuse misuse, std::string_view word, std::uint64_t count) {
  // `word` and `count` are each used only by the cases that print them. No case ends its line: the
  // text after the switch does, and adds the pointer to the help.
  std::string line = "quelmix: ";
  switch (misuse) {
    case Misuse::kUnknownOption:
      line.append("unknown option '");
      line.append(word);
      line.append("'");
      break;
    case Misuse::kInvalidOption:
      line.append("invalid option -- '");
      line.append(word);
      line.append("'");
      break;
    case Misuse::kTakesNoArgument:
      line.append("option '");
      line.append(word);
      line.append("' doesn't allow an argument");
      break;
    case Misuse::kFileCount:
      // Three wordings by count: "no file name", "1 file name" and "2 file names", each followed
      // by the numbers a run takes.
      if (count == 0) {
        line.append("no file name");
      } else {
        AppendNumber(line, count);
        line.append(count == 1 ? " file name" : " file names");
      }
      line.append("; a run takes 1 (clean-up) or 3 (merge)");
      break;
    case Misuse::kNoFile:
      line.append(word);
      line.append(" takes one or more file names");
      break;
    case Misuse::kListAlone:
      line.append("--list goes with neither --check nor --clean");
      break;
    case Misuse::kSummaryWithoutList:
      line.append("--summary goes with --list only");
      break;
    case Misuse::kInvalidBackup:
    case Misuse::kAmbiguousBackup:
    case Misuse::kInvalidVersionControl:
    case Misuse::kAmbiguousVersionControl:
      // Four cases share this text through two separate choices: invalid or ambiguous here, and
      // the option or the environment variable below. kAmbiguousBackup with the word "x" gives
      // "ambiguous argument 'x' for '--backup'".
      line.append(misuse == Misuse::kInvalidBackup || misuse == Misuse::kInvalidVersionControl
                      ? "invalid argument '"
                      : "ambiguous argument '");
      line.append(word);
      line.append(misuse == Misuse::kInvalidBackup || misuse == Misuse::kAmbiguousBackup
                      ? "' for '--backup'"
                      : "' for '$VERSION_CONTROL'");
      break;
    case Misuse::kNoSuffix:
      line.append(word);
      line.append(" takes a suffix: -S SUFFIX or --suffix=SUFFIX");
      break;
    case Misuse::kSalvageWithList:
      line.append("--salvage does not go with --list");
      break;
  }
  line.append("\nTry 'quelmix --help' for more information.\n");
  return line;
}

FailureLines DescribeFor(const Report& report, const Failure& failure) {
  // The report knows which streams are terminals, and Describe needs that to decide where control
  // bytes are masked.
  FailureLines lines = Describe(
      failure, {.standard_error = report.errors_terminal(), .standard_output = report.terminal()});
  // A JSON report keeps the standard output for its objects, unless the
  // standard error is a file of the run: then the failure's line is the one
  // line that the standard output is left.
  if (report.json() && lines.stream == Stream::kStandardError) {
    // The order is kept: for kReadSource the system's message comes first and the "Could not read"
    // line after it. For kNotRecordFile the standard error was empty and gets this text alone.
    lines.standard_error += lines.standard_output;
    lines.standard_output.clear();
  }
  return lines;
}

// Settles the stream first, then how paths are shown on it, and only then words the failure by its
// step, since the wording depends on both.
FailureLines Describe(const Failure& failure, Terminals terminals) {
  FailureLines lines;
  // The report is not written into a file of the run, and neither is the
  // line that says one is: a standard error that is a file of the run
  // leaves that line the standard output.
  if (failure.error == kErrorIsStandardError) lines.stream = Stream::kStandardOutput;
  // With keep_report false, main's ReportFailure drops the report text still held instead of
  // flushing it ahead of the failure's line.
  if (failure.error == kErrorIsStandardOutput || failure.error == kErrorIsStandardError)
    lines.keep_report = false;
  const bool to_output = lines.stream == Stream::kStandardOutput;
  // A reference into `lines`, not a copy. When the failure is sent to the standard output, it
  // names the same string as lines.standard_output, so the order of writes in the cases below
  // matters.
  std::string& what_failed = to_output ? lines.standard_output : lines.standard_error;
  // A file name is written as the stream its line goes to shows it, each
  // stream judged alone.
  const auto shown = [](std::string_view path, bool terminal) {
    std::string text(path);
    // Masks a copy, before the path is put into a line, so the line ends added later are untouched
    // and failure.path keeps its real bytes.
    if (terminal) MaskControls(text);
    return text;
  };
  const bool shown_on_terminal = to_output ? terminals.standard_output : terminals.standard_error;
  const std::string error_path = shown(failure.path, shown_on_terminal);
  const std::string output_path = shown(failure.path, terminals.standard_output);
  switch (failure.step) {
    case Step::kNotRecordFile:
      lines.standard_output.append(output_path);
      lines.standard_output.append(" is not a quelm datafile ");
      // What the number means depends on the step: here it is the size in bytes, as ListStream
      // passes its total, while kReadSource prints it as a count of records.
      AppendNumber(lines.standard_output, failure.number);
      lines.standard_output.append(" !\n");
      break;
    case Step::kAllocateFirst:
      // The two allocation failures differ only in the " !" at the end, which tells the first
      // source's buffer from the second's; no path is shown.
      lines.standard_output = "Memory allocation error !\n";
      break;
    case Step::kAllocateSecond:
      lines.standard_output = "Memory allocation error\n";
      break;
    case Step::kReadSource:
      // This assignment has to come before the appends: when what_failed is the standard output's
      // string, assigning later would wipe the line added below.
      what_failed = SystemErrorLine(error_path, failure.error);
      lines.standard_output.append("Could not read ");
      AppendNumber(lines.standard_output, failure.number);
      lines.standard_output.append(" quelms from ");
      lines.standard_output.append(output_path);
      lines.standard_output.append(" !\n");
      break;
    case Step::kWriteConsole:
      // A console failure concerns a stream, so a fixed label takes the place of a path.
      what_failed = SystemErrorLine("standard output", failure.error);
      break;
    case Step::kGuardStreams:
      what_failed = SystemErrorLine("standard streams", failure.error);
      break;
    case Step::kUsage:
      // A usage failure uses the fields in its own way: `error` holds the Misuse, `path` the word
      // at fault and `number` the count of file names. The tests of `error` at the top run for it
      // too, so no Misuse may share a value with the codes compared there.
      what_failed = UsageProblem(static_cast<Misuse>(failure.error), error_path, failure.number);
      break;
    case Step::kOpenSource:
    case Step::kMeasureSource:
    case Step::kPrepareOutput:
    case Step::kWriteOutput:
    case Step::kOutOfMemory:
      what_failed = SystemErrorLine(error_path, failure.error);
      break;
  }
  // Done after the switch so that it applies to whatever step failed. The line follows the
  // failure's own on the same stream, and its path is masked by that stream's rule.
  if (!failure.left_behind.empty()) {
    what_failed.append(shown(failure.left_behind, shown_on_terminal));
    what_failed.append(": Temporary file left behind; remove it by hand\n");
  }
  return lines;
}

}  // namespace quelmix::messages
