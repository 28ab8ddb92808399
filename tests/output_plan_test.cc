// SPDX-License-Identifier: MIT
// The output's plan as a table: files in memory, what the run decided, and
// how the plan says the target is reached, what it replaces and which
// backup it would make, for a target left as it is once it is replaced
// after all. The plan only looks.

#include "output_plan.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure.h"
#include "memory_file_system.h"

namespace quelmix {
namespace {

const std::string kRecords(820, 'r');

struct Row {
  const char* what;
  std::string target;
  std::map<std::string, std::string> links;  // symbolic links: name -> target
  std::vector<std::string> others;           // files there besides the sources
  BackupControl backup = BackupControl::kNone;
  bool starts_with_source = false;  // the output begins with the source's bytes
  // What the plan says.
  Reach reach = Reach::kReplace;
  std::string final_path;
  bool replaces_source = false;
  std::string backup_name;
  bool backup_replaces = true;
  std::string backup_after_all;  // of a target left as it is, replaced after all
};

TEST(OutputPlan, SaysHowTheTargetIsReachedAndWhatItReplaces) {
  const Row rows[] = {
      {"a new file", "new.dat", {}, {}, BackupControl::kSimple, false, Reach::kReplace, "new.dat"},
      {"another file, backed up",
       "d.dat",
       {},
       {"d.dat"},
       BackupControl::kSimple,
       false,
       Reach::kReplace,
       "d.dat",
       false,
       "d.dat~"},
      {"the source, cleaned",
       "s.dat",
       {},
       {},
       BackupControl::kNone,
       false,
       Reach::kReplace,
       "s.dat",
       true},
      {"the source through a link",
       "l.dat",
       {{"l.dat", "s.dat"}},
       {},
       BackupControl::kSimple,
       false,
       Reach::kReplace,
       "s.dat",
       true,
       "s.dat~"},
      {"over an older simple backup",
       "s.dat",
       {},
       {"s.dat~"},
       BackupControl::kExisting,
       false,
       Reach::kReplace,
       "s.dat",
       true,
       "s.dat~"},
      {"past the numbered backups there",
       "s.dat",
       {},
       {"s.dat.~1~", "s.dat.~9~"},
       BackupControl::kExisting,
       false,
       Reach::kReplace,
       "s.dat",
       true,
       "s.dat.~10~",
       false},
      {"the source holding the output already: no backup until it is replaced",
       "s.dat",
       {},
       {},
       BackupControl::kSimple,
       true,
       Reach::kUntouched,
       "s.dat",
       true,
       "",
       true,
       "s.dat~"},
      {"the same, past the numbered backups there",
       "s.dat",
       {},
       {"s.dat.~3~"},
       BackupControl::kExisting,
       true,
       Reach::kUntouched,
       "s.dat",
       true,
       "",
       true,
       "s.dat.~4~"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::MemoryFileSystem file_system;
    file_system.Put("s.dat", kRecords);
    for (const std::string& name : row.others) file_system.Put(name, "old");
    for (const auto& [name, target] : row.links) file_system.Link(name, target);
    FileInfo as_read;
    ASSERT_EQ(file_system.Inspect("s.dat", Links::kNotFollowed, &as_read), 0);
    // The run's plan walks the target's links and chooses its backup's
    // name, once; the output's plan takes them from it.
    RunPlan run;
    Failure failure;
    ASSERT_TRUE(
        MakePlan(file_system, {row.target}, Role::kClean, {row.backup, "~"}, &run, &failure))
        << failure.path << " " << failure.error;
    OutputPlan decided;
    decided.sources = {{"s.dat", as_read}};
    decided.target = &run.files[0];
    if (row.starts_with_source) decided.starts_with = "s.dat";
    const std::vector<std::string> before = file_system.Paths();
    OutputTarget planned;
    ASSERT_TRUE(PlanOutput(file_system, decided, &planned, &failure))
        << failure.path << " " << failure.error;
    EXPECT_EQ(file_system.Paths(), before) << "the plan made or removed a file";
    EXPECT_EQ(file_system.open_handles(), 0);
    EXPECT_EQ(planned.reach, row.reach);
    EXPECT_EQ(planned.final_path, row.final_path);
    EXPECT_EQ(planned.replaced_source.has_value(), row.replaces_source);
    EXPECT_EQ(planned.backup.name, row.backup_name);
    if (!row.backup_name.empty()) {
      EXPECT_EQ(planned.backup.replaces(), row.backup_replaces);
    }
    if (planned.reach != Reach::kUntouched) continue;
    EXPECT_FALSE(PlanTheReplacement(file_system, run.files[0], &planned));
    EXPECT_EQ(planned.backup.name, row.backup_after_all);
    EXPECT_EQ(file_system.Paths(), before) << "the plan made or removed a file";
  }
}

}  // namespace
}  // namespace quelmix
