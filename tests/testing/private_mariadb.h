// A MariaDB server of one test alone, for tests that stop, kill or pause the database
// under a running server: scripts/start-mariadb.sh on a loopback port chosen here (never
// the shared test server's), with its own data directory. It can be stopped or killed and
// started again on the same data directory and port (scripts/restart-mariadb.sh), or paused
// and resumed; the owner going away kills it and removes its data.
//
//   ORVALO_REQUIRE_MARIADBD();
//   PrivateMariaDB db;
//   ASSERT_FALSE(db.dsn().empty()) << "scripts/start-mariadb.sh failed:\n" << db.log();
//   ...
//   ASSERT_TRUE(db.Kill(10s));
//   ASSERT_TRUE(db.Restart());
//
// The scripts leave mariadbd behind as an orphan; this process adopts such orphans (it
// becomes their "subreaper") while the object lives, so an ended server is waited for and
// reaped here. One owner thread; one object at a time in a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "storage/test_db.h"  // ORVALO_REQUIRE_MARIADBD, which tests using a server check first

namespace orvalo::testing {

class PrivateMariaDB {
 public:
  // Starts the server; dsn() is empty when that failed.
  PrivateMariaDB();
  ~PrivateMariaDB();
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  // The connection string of the test database (as ORVALO_TEST_DSN); empty when the server
  // did not start, and log() says why.
  const std::string& dsn() const { return dsn_; }
  // What the scripts printed.
  const std::string& log() const { return log_; }
  // The server's own error log.
  std::string ErrorLog() const;

  // SIGKILL to mariadbd, then waits (up to `limit`) until it has ended and is reaped;
  // whether it has (also when no server was running).
  bool Kill(std::chrono::milliseconds limit);
  // SIGTERM to mariadbd, the shutdown an administrator would ask for; SIGKILL when it has
  // not ended within `limit`. Whether it has ended.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // SIGSTOP / SIGCONT to mariadbd: its sockets stay open, nothing answers.
  bool Pause();
  bool Resume();

  // mariadbd again on the same data directory, socket and port after Kill or Stop; true
  // once it answers.
  bool Restart();

 private:
  // Sends `signo` to mariadbd and waits up to `limit` for it to end.
  bool End(int signo, std::chrono::milliseconds limit);
  bool Send(int signo);
  pid_t ServerPid() const;

  int port_ = 0;
  std::string dir_;
  std::string dsn_;
  std::string log_;
};

}  // namespace orvalo::testing
