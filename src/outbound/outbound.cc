#include "outbound/outbound.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/deletion_queue.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/run_state.h"
#include "base/text.h"
#include "config/config.h"
#include "outbound/bundles.h"
#include "outbound/flow_files.h"
#include "outbound/packet_writer.h"
#include "outbound/packing.h"
#include "platform/platform.h"

namespace tw {
namespace {

unsigned g_max_jobs = 0;

// Whether the job has deleted inbound files already (at a checkpoint), so that a packet may be all that is
// left of its mail until its bundle is on disk.
bool inbound_deleted_in_job();

// The node's busy file opened and locked for the packer of job, which inherits it: a packer that outlives a
// kill of this run keeps the node busy until it ends. The descriptor to close once the packer is started, or
// -1 after logging.
int hold_busy_for_packer(const PacketJob& job) {
  const int fd = job.busy.hold_for_child();
  if (fd < 0) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to lock busy file %s.bsy", job.base.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
  }
  return fd;
}

// Runs the packer of job to its end with the node's busy file locked for it: its exit code, or -1.
int run_packer(const PacketJob& job) {
  const int hold = hold_busy_for_packer(job);
  if (hold < 0) return -1;
  const int status = run_command(job.command);
  platform().close_file(hold);
  return status;
}

// A packet of the pass in the order a sequential pass takes them.
struct Task {
  std::string path;
  bool retry = false;  // a ".pkttmp" of the packet directory, which stays where it is when it fails
  std::uint64_t node_key = 0;
  NodeAddr dest;
  bool named = false;  // the name gave dest
  bool packs = false;  // needs a packer slot
};

std::uint64_t key_of(const NodeAddr& a) {
  return std::uint64_t{a.zone} << 48 | std::uint64_t{a.net} << 32 | std::uint64_t{a.node} << 16 | a.point;
}

// Runs the packets of the pass so that every node's packets are handled one after the other, in the order
// they are given, while packers of different nodes run side by side. Only the packet's own node is touched by
// its steps, except for new bundle numbers, which are given out when a node without a bundle name is first
// reached in that order, as a sequential pass gives them. A node's log lines are held while it has a packer
// running or packets waiting and written together when it is idle again. Giving a packet never waits for a
// packer: what cannot start yet waits in line, and poll starts it once a packer has ended, so the pass can go
// on while the job still writes mail. Once a node was busy, its later packets wait for the next run too, so
// that none of them goes out before one that came first.
class PackingRun {
 public:
  explicit PackingRun(unsigned slots) : slots_(slots < 1 ? 1 : slots) {}
  ~PackingRun() { finish(); }

  void submit(const Task& task) {
    if (g_flags.user_break) stop_ = true;
    if (stop_) return;
    line_.push_back(task);
    start_waiting(false);
  }

  // The nodes whose first packet among tasks would start at once if they were submitted now, before anything
  // else: those whose busy files are worth taking together.
  std::vector<NodeAddr> starting_nodes(const std::vector<Task>& tasks) const {
    std::vector<NodeAddr> starting;
    if (!line_.empty() || stop_) return starting;
    std::set<std::uint64_t> seen;
    unsigned slots_left = running_ < slots_ ? slots_ - running_ : 0;
    for (const Task& task : tasks) {
      if (!task.named || !seen.insert(task.node_key).second) continue;
      const auto it = chains_.find(task.node_key);
      if (it != chains_.end() && (it->second.job || !it->second.waiting.empty() || it->second.busy)) continue;
      if (task.packs) {
        if (slots_left == 0) continue;
        --slots_left;
      }
      starting.push_back(task.dest);
    }
    return starting;
  }

  // Takes in the packers that have ended, without waiting for one, and starts what can start now.
  void poll() {
    while (running_ > 0) {
      int status = 0;
      const long child = platform().poll_child(status);
      if (child == 0) break;
      ended_child(child, status);
    }
    start_waiting(false);
  }

  // Handles every packet given, waiting for the packers.
  void finish() {
    start_waiting(true);
    while (running_ > 0) wait_one();
  }

  // Starts nothing more: the packets not yet started stay where they are for the next run.
  void stop() {
    stop_ = true;
    line_.clear();
    for (auto& [key, chain] : chains_) chain.waiting.clear();
  }

  int result() const { return ok_; }
  bool stopped() const { return stop_; }

 private:
  struct Chain {
    std::deque<Task> waiting;
    std::unique_ptr<PacketJob> job;  // the packer running for the node
    Task task;                       // and its packet
    std::vector<HeldLogLine> lines;
    bool busy = false;  // the mailer was serving the node
  };

  // Starts the packets in line, in order, as long as each one can start (wait: waiting for packers to end).
  void start_waiting(bool wait) {
    while (!line_.empty()) {
      if (g_flags.user_break) stop_ = true;
      if (stop_) {
        line_.clear();
        return;
      }
      Chain& chain = chains_[line_.front().node_key];
      if (chain.job || !chain.waiting.empty()) {
        chain.waiting.push_back(line_.front());
        line_.pop_front();
        continue;
      }
      if (line_.front().packs && running_ >= slots_) {
        if (!wait) return;
        wait_one();
        continue;
      }
      const Task task = line_.front();
      line_.pop_front();
      log_hold(&chain.lines);
      run(chain, task);
      log_hold(nullptr);
      if (!chain.job) log_release(chain.lines);
    }
  }

  void run(Chain& chain, const Task& task) {
    if (task.retry)
      log_message(1, LOG_GENERAL, "Found old packet file \"%s\", retrying...",
                  std::string(path_basename(task.path)).c_str());
    if (chain.busy) {
      log_message(1, LOG_TRAFFIC, "Cannot add \"%s\" to outbound, node is busy...", task.path.c_str());
      ended(task, 0, true);
      return;
    }
    auto job = std::make_unique<PacketJob>();
    job->path = task.path;
    const PacketStep step = begin_packet(*job);
    if (step != PacketStep::PACK) {
      if (step == PacketStep::BUSY) chain.busy = true;
      ended(task, step == PacketStep::DONE, step == PacketStep::BUSY);
      return;
    }
    if (slots_ == 1) {
      const int status = run_packer(*job);
      job->sync_bundle = inbound_deleted_in_job();
      ended(task, finish_packet(*job, status));
      return;
    }
    const int hold = hold_busy_for_packer(*job);
    const long child = hold < 0 ? -1 : platform().start_shell(job->command, "");
    // The packer has its own copy of the lock; this run's is not needed to keep the node busy while it lives.
    if (hold >= 0) platform().close_file(hold);
    if (child < 0) {
      ended(task, finish_packet(*job, -1));
      return;
    }
    chain.job = std::move(job);
    chain.task = task;
    children_[child] = &chain;
    ++running_;
  }

  void wait_one() {
    int status = 0;
    const long child = platform().wait_child(status);
    ended_child(child, status);
  }

  void ended_child(long child, int status) {
    const auto it = children_.find(child);
    if (it == children_.end()) {
      // The children are gone without a word: each packet is put back for the next run.
      std::vector<Chain*> lost;
      for (auto& [id, chain] : children_) lost.push_back(chain);
      children_.clear();
      running_ = 0;
      for (Chain* chain : lost) complete(*chain, -1);
      return;
    }
    Chain& chain = *it->second;
    children_.erase(it);
    --running_;
    complete(chain, status);
  }

  void complete(Chain& chain, int status) {
    log_hold(&chain.lines);
    std::unique_ptr<PacketJob> job = std::move(chain.job);
    job->sync_bundle = inbound_deleted_in_job();
    ended(chain.task, finish_packet(*job, status));
    job.reset();
    while (!chain.job && !chain.waiting.empty()) {
      const Task next = chain.waiting.front();
      chain.waiting.pop_front();
      if (g_flags.user_break) stop_ = true;
      if (!stop_) run(chain, next);
    }
    if (stop_) chain.waiting.clear();
    log_hold(nullptr);
    if (!chain.job) log_release(chain.lines);
  }

  // A new packet that could not be handled waits in the packet directory for the next run. Only a node that
  // the mailer is serving is no failure of the pass.
  void ended(const Task& task, int done, bool busy = false) {
    if (done) return;
    if (!busy) ok_ = 0;
    if (task.retry) return;
    std::string name(path_basename(task.path));
    name.replace(name.size() - 6, 6, "pkttmp");
    const std::string target = path_join(g_cfg.packet_dir, name);
    if (!move_packet(task.path, target)) {
      const int err = last_os_error();
      log_message(1, LOG_ERROR, "Failed to move file \"%s\" to \"%s\"", task.path.c_str(), target.c_str());
      log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
      stop_ = true;
    }
  }

  const unsigned slots_;
  unsigned running_ = 0;
  std::deque<Task> line_;  // given, not yet started nor waiting behind their node's packer
  std::map<std::uint64_t, Chain> chains_;
  std::map<long, Chain*> children_;
  int ok_ = 1;
  bool stop_ = false;
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && str_ieq(text.substr(text.size() - suffix.size()), suffix);
}

// Lists dir with filter, oldest first and equal times by name; 0 after logging a directory that cannot be read.
int list_oldest_first(const std::string& dir, const DirFilter& filter, std::vector<DirEntry>& out) {
  List<DirEntry> listed;
  if (!dir_list(dir, filter, listed)) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to read directory \"%s\"", dir.c_str());
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return 0;
  }
  out.clear();
  for (const DirEntry& e : listed) {
    if (e.is_regular) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.time != b.time) return a.time < b.time;
    const int c = str_icompare(a.name, b.name);
    return c != 0 ? c < 0 : std::string_view(a.name) < std::string_view(b.name);
  });
  return 1;
}

Task task_for(const std::string& dir, const char* name, bool retry) {
  Task task;
  task.path = path_join(dir, name);
  task.retry = retry;
  int flavour = 0;
  task.named = is_closed_packet_name(name, retry ? ".pkttmp" : ".newpkt", &task.dest, &flavour);
  task.node_key = key_of(task.dest);
  const NodeAddr& dest = task.dest;
  if (flavour == FLAVOUR_ECHOMAIL) {
    const NodeEntry* node = config_find_node(g_cfg, dest);
    task.packs = node && node->packer && node->packer->pack_command[0];
  }
  return task;
}

void retry_orphans(const std::vector<DirEntry>& orphans) {
  for (const DirEntry& e : orphans) {
    if (g_flags.user_break) break;
    log_message(1, LOG_GENERAL, "Found orphan file \"%s\", retrying...", e.name);
    // One that cannot be listed yet (logged, or a busy node) stays for the next run.
    static_cast<void>(retry_orphan(path_join(g_cfg.packet_dir, e.name)));
  }
}

}  // namespace

void outbound_set_max_jobs(unsigned jobs) { g_max_jobs = jobs; }

int handle_packet(const std::string& path) {
  PacketJob job;
  job.path = path;
  const PacketStep step = begin_packet(job);
  if (step != PacketStep::PACK) return step == PacketStep::DONE ? 1 : 0;
  return finish_packet(job, run_packer(job));
}

namespace {

// The pass of the job: begun early when a packet is closed while the job goes on, finished at its end.
struct Pass {
  std::unique_ptr<PackingRun> run;
  std::set<std::string> given;  // the names of the new packets given to the run
  bool failed = false;          // its first steps failed (logged): the job's pass fails
};
struct JobPass {
  std::unique_ptr<Pass> pass;
  std::uint64_t deleted_at_begin = 0;  // deletion_queue_deleted when the job began
};
std::unique_ptr<Pass>& job_pass() { return run_state().part<JobPass>().pass; }

bool inbound_deleted_in_job() { return deletion_queue_deleted() != run_state().part<JobPass>().deleted_at_begin; }

// Orphan files, the bundles and their index, what an interrupted packing left, and the old packets. 0 after
// logging a directory that cannot be read.
int begin_pass(Pass& pass) {
  log_message(3, LOG_PROGRESS, "Scanning for orphan files");
  std::vector<DirEntry> files;
  if (!list_oldest_first(
          g_cfg.packet_dir, [](const char* name) { return ends_with(name, ".orphan"); }, files))
    return 0;
  retry_orphans(files);

  if (!load_bundle_files()) {
    const int err = last_os_error();
    log_message(1, LOG_ERROR, "Failed to read directory \"%s\"", g_cfg.packet_dir);
    log_message(1, LOG_ERROR, "Error: %s", os_error_text(err));
    return 0;
  }
  load_bundle_index();
  recover_interrupted_packing(g_cfg.packet_dir);
  recover_interrupted_packing(g_cfg.create_pkt_dir);

  pass.run = std::make_unique<PackingRun>(g_max_jobs != 0 ? g_max_jobs : platform().cpu_count());
  log_message(3, LOG_PROGRESS, "Scanning for old packets");
  if (!list_oldest_first(
          g_cfg.packet_dir, [](const char* name) { return is_closed_packet_name(name, ".pkttmp"); }, files))
    return 0;
  std::vector<Task> retries;
  for (const DirEntry& e : files) retries.push_back(task_for(g_cfg.packet_dir, e.name, true));
  const BusyBatch batch(pass.run->starting_nodes(retries));
  for (const Task& task : retries) pass.run->submit(task);
  log_message(3, LOG_PROGRESS, "Scanning for new files to pack");
  return 1;
}

void give(Pass& pass, const char* name) {
  if (pass.given.insert(name).second) pass.run->submit(task_for(g_cfg.create_pkt_dir, name, false));
}

// The new packets of names that the run has not had yet.
std::vector<Task> new_tasks(const Pass& pass, const std::vector<std::string>& names) {
  std::vector<Task> tasks;
  for (const std::string& name : names)
    if (!pass.given.count(name)) tasks.push_back(task_for(g_cfg.create_pkt_dir, name.c_str(), false));
  return tasks;
}

// Gives the run the new packets of the packet creation directory that it has not had yet, oldest first. 0
// after logging a directory that cannot be read.
int give_new_packets(Pass& pass) {
  std::vector<DirEntry> files;
  if (!list_oldest_first(
          g_cfg.create_pkt_dir, [](const char* name) { return is_closed_packet_name(name, ".newpkt"); }, files))
    return 0;
  std::vector<std::string> names;
  for (const DirEntry& e : files) names.emplace_back(e.name);
  const BusyBatch batch(pass.run->starting_nodes(new_tasks(pass, names)));
  for (const std::string& name : names) give(pass, name.c_str());
  return 1;
}

// Packets closed together while the job goes on. Its pass begins with the first ones, taking the new packets
// that wait from earlier runs first; after a failure of the job nothing more is started, and what is closed
// stays for the run that completes it.
void on_packets_closed(const std::vector<std::string>& paths) {
  if (g_flags.io_error || g_flags.out_of_memory || g_flags.user_break) return;
  try {
    std::unique_ptr<Pass>& pass = job_pass();
    if (!pass) {
      pass = std::make_unique<Pass>();
      if (!begin_pass(*pass) || !give_new_packets(*pass)) {
        pass->failed = true;
        if (pass->run) pass->run->stop();
      }
    }
    if (pass->failed) return;
    std::vector<std::string> names;
    for (const std::string& path : paths) names.emplace_back(path_basename(path));
    const BusyBatch batch(pass->run->starting_nodes(new_tasks(*pass, names)));
    for (const std::string& name : names) {
      if (g_flags.io_error || g_flags.out_of_memory || g_flags.user_break) return;
      give(*pass, name.c_str());
      pass->run->poll();
    }
  } catch (const std::bad_alloc&) {
    // The packet stays in the packet creation directory, where the pass at the end finds it.
    g_flags.out_of_memory = 1;
  }
}

void on_writer_tick() {
  if (job_pass() && job_pass()->run) job_pass()->run->poll();
}

}  // namespace

void outbound_overlap_begin() {
  job_pass().reset();
  run_state().part<JobPass>().deleted_at_begin = deletion_queue_deleted();
  set_packet_hooks(on_packets_closed, on_writer_tick);
}

int outbound_pass() {
  set_packet_hooks(nullptr, nullptr);
  std::unique_ptr<Pass> pass = std::move(job_pass());
  if (!pass) {
    pass = std::make_unique<Pass>();
    if (!begin_pass(*pass)) pass->failed = true;
  }
  if (pass->failed) {
    busy_prepared_drop();
    return 0;
  }
  const int listed = give_new_packets(*pass);
  pass->run->finish();
  busy_prepared_drop();
  return listed && !pass->run->stopped() ? pass->run->result() : 0;
}

void outbound_pass_abandon() {
  set_packet_hooks(nullptr, nullptr);
  busy_prepared_drop();
  std::unique_ptr<Pass> pass = std::move(job_pass());
  if (!pass || !pass->run) return;
  pass->run->stop();
  pass->run->finish();
}

}  // namespace tw
