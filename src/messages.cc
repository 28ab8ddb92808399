// SPDX-License-Identifier: MIT
#include "messages.h"

#include <cstring>

#include "record.h"

namespace quelmix::messages {
namespace {

constexpr std::size_t kFileWidth = 10;
constexpr std::size_t kNameWidth = 15;

// At most `width` bytes of `text`, blank-filled to `width` bytes: printf's
// "%-10.10s" for a width of 10, on bytes rather than characters.
void AppendField(std::string& out, std::string_view text, std::size_t width) {
  const std::string_view shown = text.substr(0, width);
  out.append(shown);
  out.append(width - shown.size(), ' ');
}

// The decimal digits of `value`: every count and size is printed unsigned,
// in 64 bits.
void AppendNumber(std::string& out, std::uint64_t value) {
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

// "<file> : <name> -> " — the common head of every per-record line.
void AppendRecordHead(std::string& out, std::string_view file_field,
                      std::string_view name) {
  out.append(file_field);
  out.append(" : ");
  // The name stops at its first zero byte; Name() already cut it there.
  AppendField(out, name, kNameWidth);
  out.append(" -> ");
}

}  // namespace

void Usage(std::string& out) {
  out.append("Deridi Doraz Odedeza v1.1\n");
  out.append("Usage : >quelmix source1 source2 destination<\n");
  out.append("or      >quelmix source< to cleanup file if corrupted\n");
}

void Help(std::string& out) {
  Usage(out);
  out.append(
      "\n"
      "With one file, quelmix rewrites it with its valid records only, in their\n"
      "order, and reports every record and how many were erased; a file with\n"
      "nothing to erase is left as it is. With three, it writes the valid records\n"
      "of source1 to destination, then adds each valid record of source2 that\n"
      "shares its name with no record of source1, is of the weight class of every\n"
      "valid record of source1 and fits under 90 records, and reports every\n"
      "decision and a summary. The output replaces its target only once it is\n"
      "complete; until then the target keeps its old bytes.\n"
      "\n"
      "Options, before the file names:\n"
      "  --help     print this text\n"
      "  --version  print the version\n"
      "  --         end the options: every word after it is a file name\n");
}

void Version(std::string& out) {
  out.append("quelmix " QUELMIX_VERSION "\n");
}

std::string FileField(std::string_view path) {
  std::string field;
  AppendField(field, path, kFileWidth);
  return field;
}

void RecordCount(std::string& out, std::string_view path, std::uint64_t count) {
  AppendField(out, path, kFileWidth);
  out.append(" consists of ");
  AppendNumber(out, count);
  out.append(" quelms\n");
}

void RecordLine(std::string& out, std::string_view file_field, std::string_view name,
                Verdict verdict) {
  AppendRecordHead(out, file_field, name);
  switch (verdict) {
    case Verdict::kWritten: out.append("quelm written\n"); break;
    case Verdict::kInvalid: out.append("invalid slot !\n"); break;
    case Verdict::kDuplicateQuelm: out.append("duplicate quelm\n"); break;
    case Verdict::kDuplicateName: out.append("duplicate name\n"); break;
    case Verdict::kAdded: out.append("quelm added\n"); break;
  }
}

void ClassLine(std::string& out, std::string_view file_field, std::string_view name,
               int record_class, int first_class) {
  AppendRecordHead(out, file_field, name);
  out.append("is ");
  out.append(class_names[record_class]);
  out.append(", should be ");
  out.append(class_names[first_class]);
  out.append(" !\n");
}

void LimitLine(std::string& out, std::string_view file_field, int limit) {
  AppendNumber(out, static_cast<std::uint64_t>(limit));
  out.append(" quelms is maximum for ");
  out.append(file_field);
  out.push_back('\n');
}

void Cleaned(std::string& out, std::string_view path, std::uint64_t erased) {
  out.append(path);
  out.append(" cleaned, ");
  AppendNumber(out, erased);
  out.append(" invalid slot(s) erased\n");
}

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

std::string SystemMessage(int error) {
  // A read that ends early without an error leaves errno meaningless.
  if (error == kErrorShortRead) return "Unexpected end of file";
  if (error == kErrorSourceChanged) return "Changed by another process during the run; not replaced";
  if (error == kErrorBlockDevice) return "Is a block device; not written";
  return std::strerror(error);
}

std::string SystemErrorLine(std::string_view path, int error) {
  std::string line(path);
  line.append(": ");
  line.append(SystemMessage(error));
  line.push_back('\n');
  return line;
}

FailureLines Describe(const Failure& failure) {
  FailureLines lines;
  switch (failure.step) {
    case Step::kNotRecordFile:
      lines.standard_output.append(failure.path);
      lines.standard_output.append(" is not a quelm datafile ");
      AppendNumber(lines.standard_output, failure.number);
      lines.standard_output.append(" !\n");
      break;
    case Step::kAllocateFirst:
      lines.standard_output = "Memory allocation error !\n";
      break;
    case Step::kAllocateSecond:
      lines.standard_output = "Memory allocation error\n";
      break;
    case Step::kReadSource:
      lines.standard_error = SystemErrorLine(failure.path, failure.error);
      lines.standard_output = "Could not read ";
      AppendNumber(lines.standard_output, failure.number);
      lines.standard_output.append(" quelms from ");
      lines.standard_output.append(failure.path);
      lines.standard_output.append(" !\n");
      break;
    case Step::kWriteConsole:
      lines.standard_error = SystemErrorLine("standard output", failure.error);
      break;
    case Step::kGuardStreams:
      lines.standard_error = SystemErrorLine("standard streams", failure.error);
      break;
    case Step::kOpenSource:
    case Step::kMeasureSource:
    case Step::kPrepareOutput:
    case Step::kWriteOutput:
    case Step::kOutOfMemory:
      lines.standard_error = SystemErrorLine(failure.path, failure.error);
      break;
  }
  return lines;
}

}  // namespace quelmix::messages
