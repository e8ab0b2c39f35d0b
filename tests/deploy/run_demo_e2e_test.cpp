// scripts/run-demo.sh with the binaries of this build (ORVALO_DEMO_PREBUILT): its simulator
// on a port of its own, and `train` only against that simulator. A port another process
// holds ends the demo with a line saying so, and that process is never spoken to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "cmd/run_binary.h"
#include "deploy/deploy_support.h"
#include "testing/loopback_port.h"
#include "testing/scratch_dir.h"

namespace orvalo::testing {
namespace {

using deploy::BinaryDir;
using deploy::Source;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(BinaryDir() / "orvalo") || !fs::exists(BinaryDir() / "orvalo-sim")) {
      GTEST_SKIP() << "build the orvalo and orvalo-sim targets first";
    }
  }
  ProcessResult Demo(int port) {
    return RunProcess("/bin/bash", {(Source() / "scripts/run-demo.sh").string()},
                      {{"ORVALO_DEMO_PREBUILT", BinaryDir().string()},
                       {"ORVALO_DEMO_DIR", (fs::path(dir_.path()) / "demo").string()},
                       {"ORVALO_DEMO_PORT", std::to_string(port)},
                       {"ORVALO_REMOTE_LOG_DIR", (fs::path(dir_.path()) / "logs").string()}},
                      300s);
  }
  ScratchDir dir_;
};

TEST_F(RunDemo, RunsTrainAgainstItsOwnSimulator) {
  const int port = FreeLoopbackPort();
  ProcessResult r = Demo(port);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("run-demo: simulator (pid "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" on 127.0.0.1:" + std::to_string(port) + ", log "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("orvalo train exited with status 0\n"), std::string::npos) << r.out;
  // The simulator it started served the run.
  const std::string sim = ReadFileText(fs::path(dir_.path()) / "demo/sim.log");
  EXPECT_NE(sim.find("training job set"), std::string::npos) << sim;
}

TEST_F(RunDemo, APortAnotherProcessHoldsEndsTheDemoClearly) {
  // Another process's listener on the demo's port; it records any connection made to it.
  int port = 0;
  const int busy = deploy::LoopbackListener(&port, SOCK_NONBLOCK);
  ASSERT_GE(busy, 0);

  ProcessResult r = Demo(port);
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("run-demo: the simulator cannot listen on port " + std::to_string(port) +
                       " (ORVALO_DEMO_PORT): "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("orvalo train exited"), std::string::npos) << r.out;
  // No one connected to the other process.
  EXPECT_LT(::accept(busy, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  ::close(busy);
}

}  // namespace
}  // namespace orvalo::testing
