// The service's life cycle as a process: a stop racing a stored form or a
// "continue" (both orders), a start that fails at its HTTP port, a stop
// during endless start-up attempts, long MOs arriving while the service
// re-initialises and stops, and the status block across a stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/shm/SharedMemory.h"
#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/HttpSupport.h"

namespace e2e {
namespace {

class E2eLife : public E2eTest {
 protected:
  // A running service with its database and one gateway link.
  void StartFullService() {
    UseScratchDatabase();
    ASSERT_TRUE(StartGateway());
    ConfigureRelay();
    ASSERT_TRUE(StartRelay());
    ASSERT_TRUE(WaitLogin());
  }
  // Posts the configuration form unchanged, as a browser would.
  HttpReply StoreForm() {
    HttpReply form = HttpGet(relay_->HttpPort(), "/Parameters", "admin", kAdminPassword);
    if (form.status != 200) return form;
    return HttpPostForm(relay_->HttpPort(), "/Parameters", EncodeForm(FormInputs(form.body)), "admin",
                        kAdminPassword);
  }
  // The process ended by itself within the time: its wait status.
  ::testing::AssertionResult EndsWithin(std::chrono::milliseconds limit, int* status) {
    if (relay_->WaitExit(limit, status)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "mobrelay still runs after " << limit.count() << " ms; log:\n"
                                         << relay_->Log();
  }
};

enum class Restart { kForm, kContinue };
void PrintTo(Restart r, std::ostream* os) { *os << (r == Restart::kForm ? "a stored form" : "a continue"); }

class E2eStopRace : public E2eLife, public ::testing::WithParamInterface<Restart> {
 protected:
  void BeginRestart() {
    if (GetParam() == Restart::kContinue) {
      ASSERT_TRUE(relay_->Signal(SIGHUP));
      return;
    }
    HttpReply r = StoreForm();
    ASSERT_EQ(r.status, 200) << r.error << r.body;
  }
};

// The re-initialisation is under way (its 4 s settle) when the stop comes:
// the stop waits for it and then stops everything it brought up.
TEST_P(E2eStopRace, StopDuringARestartWaitsForItThenStops) {
  StartFullService();
  BeginRestart();
  // Sent as soon as the restart is seen: its settle holds it for 4 s from that line on.
  ASSERT_TRUE(relay_->WaitLog("信息：网关服务重新启动......"));
  EXPECT_TRUE(StopRelayInOrder());
  const std::string log = relay_->Log();
  const size_t restarting = log.rfind("信息：网关服务重新启动......");
  const size_t stopping = log.rfind("信息：网关服务停止中...");
  ASSERT_NE(stopping, std::string::npos);
  ASSERT_LT(restarting, stopping) << log;
  const std::string between = log.substr(restarting, stopping - restarting);
  // The stop met the restart in progress: the restart took the link down and,
  // stopped, brought nothing up again; the stop began only after that settle.
  EXPECT_NE(between.find("MyCMPPClient::Release() clear submitlist="), std::string::npos) << between;
  EXPECT_EQ(between.find("信息：数据库连接成功！"), std::string::npos) << "the restart ended before the stop:\n"
                                                                     << between;
  EXPECT_GE(LogMsBetween(log, restarting, stopping), 3990) << between;
  // Nothing was started again after the stop signal: no new login.
  EXPECT_EQ(log.find("信息：网关服务启动！", stopping), std::string::npos) << log.substr(stopping);
}

// The stop comes first: a form stored during it is refused, a continue does
// nothing, and the stop ends normally.
TEST_P(E2eStopRace, RestartDuringAStopIsRefused) {
  StartFullService();
  HttpReply form = HttpGet(relay_->HttpPort(), "/Parameters", "admin", kAdminPassword);
  ASSERT_EQ(form.status, 200);
  auto fields = FormInputs(form.body);
  for (auto& [k, v] : fields)
    if (k == "DialogCarrierNAME") v = "DuringTheStop";
  const std::string before = ReadFile(relay_->SettingsFile());

  ASSERT_TRUE(relay_->Signal(SIGTERM));
  ASSERT_TRUE(relay_->WaitLog("信息：网关服务停止中..."));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (GetParam() == Restart::kForm) {
    HttpReply r = HttpPostForm(relay_->HttpPort(), "/Parameters", EncodeForm(fields), "admin", kAdminPassword);
    EXPECT_EQ(r.status, 503) << r.error << r.body;
    EXPECT_NE(r.body.find("The service is stopping"), std::string::npos) << r.body;
    EXPECT_EQ(ReadFile(relay_->SettingsFile()), before) << "nothing stored";
  } else {
    relay_->Signal(SIGHUP);
  }
  int status = 0;
  ASSERT_TRUE(EndsWithin(kWait, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeWaitStatus(status);
  EXPECT_EQ(relay_->CountLog("信息：网关服务重新启动......"), 0);
  EXPECT_TRUE(NoSanitizerReport(relay_->Stderr()));
}

INSTANTIATE_TEST_SUITE_P(Both, E2eStopRace, ::testing::Values(Restart::kForm, Restart::kContinue),
                         [](const auto& info) { return info.param == Restart::kForm ? "Form" : "Continue"; });

// The HTTP port is taken: the start fails after the database, the MT thread
// and the gateway link were brought up; all of it is stopped again and the
// process ends with a failure code.
TEST_F(E2eLife, StartFailingAtTheHttpPortStopsWhatItStartedAndEnds) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);

  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->SetNumber("HTTPPort", ntohs(a.sin_port));
  std::string error;
  ASSERT_TRUE(relay_->Start(&error)) << error;
  int status = 0;
  ASSERT_TRUE(EndsWithin(kWait, &status));
  close(holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << DescribeWaitStatus(status);
  const std::string log = relay_->Log();
  const size_t failed = log.find("Cannot run without HTTP port: ");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("信息：网关服务启动！"), std::string::npos) << "the gateway link was up before";
  const size_t stopping = log.find("信息：网关服务停止中...", failed);
  ASSERT_NE(stopping, std::string::npos) << log.substr(failed);
  EXPECT_NE(log.find("MyCMPPClient::Release() clear submitlist=", stopping), std::string::npos);
  EXPECT_TRUE(gateway_.WaitCount("TERMINATE", 1)) << gateway_.Transcript();
  EXPECT_TRUE(NoSanitizerReport(relay_->Stderr()));
}

// Endless start-up attempts against a gateway that refuses every login: a
// stop ends them at once.
TEST_F(E2eLife, StopEndsEndlessStartUpAttempts) {
  UseScratchDatabase();
  GatewayProcess::Options refusing;
  refusing.secret = "not-the-relay-secret";
  ASSERT_TRUE(StartGateway(refusing));
  ConfigureRelay();
  relay_->SetNumber("ReConnectSMGTimesOnStart", -1);
  relay_->SetNumber("ReConnectSMGInterval", 200);
  std::string error;
  ASSERT_TRUE(relay_->Start(&error)) << error;
  ASSERT_TRUE(gateway_.WaitCount("LOGIN", 3)) << gateway_.Transcript();
  ASSERT_TRUE(relay_->Signal(SIGTERM));
  int status = 0;
  ASSERT_TRUE(EndsWithin(kWait, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeWaitStatus(status);
  const size_t logins = gateway_.Count("LOGIN");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(gateway_.Count("LOGIN"), logins) << "no login after the end";
  EXPECT_NE(relay_->Log().find("信息：网关服务停止中..."), std::string::npos);
  EXPECT_TRUE(NoSanitizerReport(relay_->Stderr()));
}

// Parts of long MOs keep arriving while a stored form re-initialises the
// service and while it stops: the store they go to lives as long as a worker
// can reach it.
TEST_F(E2eLife, LongMoPartsDuringARestartAndAStop) {
  StartFullService();
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread parts([&] {
    // Parts 1 and 2 of three-part messages: they stay in the store.
    for (int ref = 0; sending; ref = (ref + 1) % 200) {
      char header[32];
      for (int part = 1; part <= 2 && sending; ++part) {
        std::snprintf(header, sizeof header, "050003%02x03%02x", ref, part);
        gateway_.Command("mo 1380013800" + std::to_string(ref % 10) + " 1065888 SVC 15 " + header + Hex("四进付") +
                         " 1");
        ++sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  JoinOnExit joinParts{sending, parts};
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatMOReceived) >= 20; }));
  HttpReply r = StoreForm();
  EXPECT_EQ(r.status, 200) << r.error;
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Restart\tInitialisation", 1, kLongWait));
  ASSERT_TRUE(WaitLogin(2));
  const uint32_t before = relay_->Status(relay::kStatMOReceived);
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatMOReceived) >= before + 20; }));
  EXPECT_TRUE(StopRelayInOrder());
  sending = false;
  parts.join();
  std::printf("[ e2e ] %d parts sent, %u received\n", sent.load(), relay_->Status(relay::kStatMOReceived));
}

// A client whose last start left a link down is kept across a stored form:
// its workers go on storing MOs while the re-initialisation closes and opens
// the database connections again.
TEST_F(E2eLife, RestartKeepingAPartlyConnectedClientWhileMosAreStored) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->SetNumber("MTConnections", 1);
  relay_->SetNumber("MOConnections", 1);
  relay_->SetNumber("MTAndMOConnections", 0);
  relay_->SetNumber("MOPort", FreeLoopbackPort());  // nobody listens: that link never comes up
  relay_->SetNumber("ReConnectSMGTimesOnStart", 1);
  relay_->SetNumber("ReConnectSMGInterval", 100);
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());
  ASSERT_GE(relay_->CountLog("严重：网关服务启动失败！"), 1);
  std::atomic<bool> sending{true};
  std::thread mos([&] {
    for (int n = 0; sending; ++n) {
      gateway_.Command("mo 1390000" + std::to_string(1000 + n % 9000) + " 1065888 SVC 15 " + Hex("四进付 mo"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  JoinOnExit joinMos{sending, mos};
  ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= 10; }));
  HttpReply r = StoreForm();
  EXPECT_EQ(r.status, 200) << r.error;
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Restart\tInitialisation", 1, kLongWait));
  EXPECT_EQ(relay_->CountLog("MyCMPPClient::Release() clear submitlist="), 0) << "the client was kept";
  const long stored = Db().Scalar("SELECT COUNT(*) FROM DeliverLog");
  EXPECT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM DeliverLog") >= stored + 10; }))
      << "MOs are stored again after the re-initialisation";
  sending = false;
  mos.join();
  EXPECT_TRUE(StopRelayInOrder());
}

// After a stop the block is gone: a console opened then sees no service, and
// the next start counts from zero. A planted block open to others is refused.
TEST_F(E2eLife, StatusBlockEndsWithTheStopAndAForeignOneIsRefused) {
  StartFullService();
  gateway_.Command("mo 13800138000 1065888 SVC 15 " + Hex("hi"));
  ASSERT_TRUE(WaitUntil([&] { return relay_->Status(relay::kStatMOReceived) == 1; }));
  EXPECT_EQ(relay_->Status(relay::kStatGateway), 1u);
  ASSERT_TRUE(StopRelayInOrder());
  relay::StatusBlockReader after;
  EXPECT_EQ(after.Open(relay_->StatusBlockName()), platform::kShmNotFound);

  // A second start without any reader in between: a fresh block.
  std::string error;
  ASSERT_TRUE(relay_->Start(&error)) << error;
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Started", 2, kLongWait));
  ASSERT_TRUE(WaitLogin(2));
  relay::StatusBlockReader fresh;
  ASSERT_EQ(fresh.Open(relay_->StatusBlockName()), 0);
  EXPECT_EQ(fresh.Read(relay::kStatMOReceived), 0u);
  EXPECT_TRUE(WaitUntil([&] { return fresh.Read(relay::kStatGateway) == 1; }));
  ASSERT_TRUE(StopRelayInOrder());

  // Another writer's block of that name: the service runs without one.
  {
    platform::SharedMemory planted;
    ASSERT_EQ(planted.Create(relay_->StatusBlockName(), relay::kStatusBlockSize), 0);
  }
  const std::string path = "/dev/shm" + platform::ShmPosixName(relay_->StatusBlockName());
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(relay_->Start(&error)) << error;
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Started", 3, kLongWait));
  // The block comes before the log file: these lines go to standard error.
  const std::string early = relay_->Stderr();
  EXPECT_NE(early.find("is writable by others; it is not used"), std::string::npos) << early;
  EXPECT_NE(early.find("CreateFileMapping error! (5)"), std::string::npos) << early;
  ASSERT_TRUE(StopRelayInOrder());
  relay::StatusBlockReader planted;
  ASSERT_EQ(planted.Open(relay_->StatusBlockName()), 0) << "the planted block is left alone";
  EXPECT_EQ(planted.Read(relay::kStatGateway), 0u) << "and never written";
  platform::SharedMemory::Remove(relay_->StatusBlockName());
}

}  // namespace
}  // namespace e2e
