// A real mailer for the end-to-end tests: Debian's binkd, run as two nodes on 127.0.0.1. One side listens as a
// server; the other polls it once in client mode, which ends when the session is over. Nothing here sleeps for
// a fixed time: every wait polls for what it waits for, within a deadline.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "e2e_util.h"

namespace tw_e2e {

constexpr const char* BINKD = "/usr/sbin/binkd";

inline ::testing::AssertionResult binkd_installed() { return installed(std::string("test -x ") + BINKD, "binkd"); }

// A port on 127.0.0.1 that nobody listens on right now.
inline int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

inline bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Polls done every few milliseconds until it is true or the deadline has passed.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One binkd node: its address, its outbound (the zone's directory of a BSO outbound), its inbound and the
// node it talks to.
struct BinkdNode {
  std::string dir;  // binkd's own files (configuration, log, temporary inbound)
  std::string address;
  std::string outbound;
  std::string inbound;
  std::string peer_address;
  int peer_port = 0;  // where the peer listens; 0 when we only answer
  int listen_port = 0;
  std::string password = "s3cret";

  std::string config_path() const { return dir + "/binkd.cfg"; }
  std::string log_path() const { return dir + "/binkd.log"; }

  void write_config() const {
    std::filesystem::create_directories(dir + "/tmp");
    std::filesystem::create_directories(inbound);
    std::filesystem::create_directories(outbound);
    std::string cfg;
    cfg += "domain fidonet " + outbound + " 2\n";
    cfg += "address " + address + "@fidonet\n";
    cfg += "sysname \"Tarnwick test " + address + "\"\nlocation \"Test\"\nsysop \"Sysop\"\n";
    cfg += "nodeinfo 115200,TCP,BINKP\nbindaddr 127.0.0.1\n";
    // Without a listen line binkd would take every interface; a polling client listens nowhere.
    if (listen_port != 0) cfg += "listen 127.0.0.1:" + std::to_string(listen_port) + "\n";
    cfg += "call-delay 1\nrescan-delay 1\ntry 1\nhold 0\n";
    cfg += "inbound " + inbound + "\ninbound-nonsecure " + inbound + "\ntemp-inbound " + dir + "/tmp\n";
    cfg += "log " + log_path() + "\nloglevel 6\nconlog 0\n";
    cfg += "pid-file " + dir + "/binkd.pid\n";
    cfg += "node " + peer_address + "@fidonet " +
           (peer_port != 0 ? "127.0.0.1:" + std::to_string(peer_port) : std::string("-")) + " " + password + "\n";
    write_file(config_path(), cfg);
  }
};

// Starts binkd with the words given; returns its process id, or -1.
inline pid_t start_binkd(const BinkdNode& node, const std::vector<std::string>& words) {
  const std::string config = node.config_path();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string out = node.dir + "/binkd.console";
  freopen(out.c_str(), "a", stdout);
  freopen(out.c_str(), "a", stderr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(BINKD));
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(config.c_str()));
  argv.push_back(nullptr);
  execv(BINKD, argv.data());
  _exit(127);
}

// Waits for the process within limit; its exit code, or -1 after it had to be killed.
inline int wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  int status = 0;
  if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The receiving node as a server for the life of the object, with the client pointed at it. A port from
// free_port can be taken by another test before binkd binds it; binkd then exits, while a probe of the port would
// reach the other test's server. So the server counts as up only when its own log says it listens, and a bind
// that failed is retried on another port.
class BinkdServer {
 public:
  BinkdServer(BinkdNode& node, BinkdNode& client) {
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      const int port = free_port();
      if (port <= 0) continue;
      node.listen_port = port;
      client.peer_port = port;
      node.write_config();
      client.write_config();
      pid_ = start_binkd(node, {"-s"});
      if (pid_ <= 0) return;
      const std::string listening = "servmgr listen on 127.0.0.1:" + std::to_string(port);
      int status = 0;
      bool exited = false;
      const bool up = wait_until(
          [&] {
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited || read_file(node.log_path()).find(listening) != std::string::npos;
          },
          std::chrono::seconds(20));
      if (exited) {
        pid_ = -1;  // the port was taken: try another
      } else if (!up || !accepts_connections(port)) {
        stop();
        return;
      }
    }
  }
  ~BinkdServer() { stop(); }
  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    wait_exit(pid_, std::chrono::seconds(10));  // kills it when it does not end
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One session from the client node to its peer: a poll in client mode, which ends after the session. Returns
// binkd's exit code (-1 when it had to be killed).
inline int binkd_poll(const BinkdNode& client) {
  const pid_t pid = start_binkd(client, {"-p", "-P", client.peer_address + "@fidonet"});
  if (pid < 0) return -1;
  return wait_exit(pid);
}

}  // namespace tw_e2e
