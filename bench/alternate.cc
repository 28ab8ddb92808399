// SPDX-License-Identifier: MIT
// Times commands against each other in one loop: each round runs every
// command once, after its preparation, so that a disk or a machine whose
// speed drifts during the benchmark slows the tool and its references alike
// (hyperfine runs all runs of one command, then all of the next). Each
// round starts one command further on, so that no command always follows
// the same one.
//
//   alternate_runs ROUNDS CSV NAME PREPARATION COMMAND [NAME PREPARATION COMMAND]...
//
// One untimed round warms up first. A preparation runs under /bin/sh -c,
// untimed, just before its command (an empty one is skipped). A command
// without any character that the shell treats specially is split at its
// blanks and started directly, so that a command of a few milliseconds is
// not timed with a shell's start; any other runs under /bin/sh -c. Commands
// read /dev/null and write their output to /dev/null; their errors show.
// A command or preparation that exits other than 0 stops the benchmark.
//
// CSV gets one line per command: name, median, fastest and slowest wall
// time in seconds, then every timed run's in round order, separated by
// blanks, so that a run can be set against the others of its round. (Peak memory is measured apart,
// under /usr/bin/time: a child started from this process inherits its resident set as the
// high-water mark until it execs.)

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::string preparation;
  std::string line;
  std::vector<double> seconds;
};

// What the shell would read as more than words separated by blanks.
bool NeedsShell(std::string_view line) {
  return line.find_first_of("|&;<>()$`\\\"'*?[]#~=%{}!\n\t") != std::string_view::npos;
}

std::vector<std::string> ArgumentsOf(const std::string& line) {
  if (NeedsShell(line)) return {"/bin/sh", "-c", line};
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

struct Finished {
  bool ok = false;
  double seconds = 0;
};

// Runs `line` to its end, standard input and output on /dev/null.
Finished Run(const std::string& line, bool direct) {
  std::vector<std::string> words = direct ? ArgumentsOf(line)
                                          : std::vector<std::string>{"/bin/sh", "-c", line};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

  Finished finished;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::cerr << "alternate_runs: cannot start " << argv[0] << ": " << std::strerror(error) << '\n';
    return finished;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    std::perror("alternate_runs: waitpid");
    return finished;
  }
  finished.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  finished.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!finished.ok)
    std::cerr << "alternate_runs: `" << line << "` ended with "
              << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                    : "signal " + std::to_string(WTERMSIG(status)))
              << '\n';
  return finished;
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 3) % 3 != 0) {
    std::cerr << "usage: alternate_runs ROUNDS CSV NAME PREPARATION COMMAND"
                 " [NAME PREPARATION COMMAND]...\n";
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  if (rounds < 1) {
    std::cerr << "alternate_runs: ROUNDS must be at least 1\n";
    return 2;
  }
  std::vector<Command> commands;
  for (int k = 3; k < argc; k += 3) commands.push_back({argv[k], argv[k + 1], argv[k + 2], {}});

  const std::size_t count = commands.size();
  for (long round = 0; round <= rounds; ++round) {  // round 0 warms up
    for (std::size_t step = 0; step < count; ++step) {
      Command& command = commands[(static_cast<std::size_t>(round) + step) % count];
      if (!command.preparation.empty() && !Run(command.preparation, false).ok) return 1;
      const Finished finished = Run(command.line, true);
      if (!finished.ok) return 1;
      if (round == 0) continue;
      command.seconds.push_back(finished.seconds);
    }
  }

  std::ofstream csv(argv[2], std::ios::trunc);
  for (const Command& command : commands) {
    const auto [fastest, slowest] = std::minmax_element(command.seconds.begin(),
                                                        command.seconds.end());
    csv << command.name << ',' << MedianOf(command.seconds) << ',' << *fastest << ',' << *slowest
        << ',';
    for (std::size_t k = 0; k < command.seconds.size(); ++k)
      csv << (k == 0 ? "" : " ") << command.seconds[k];
    csv << '\n';
  }
  csv.close();
  if (csv) return 0;
  std::perror(argv[2]);
  return 1;
}
