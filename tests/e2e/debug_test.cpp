// The service run with "debug": its log level 3 is a run option, shown on the
// page for an absent LogLevel but never stored by a form that leaves it so.
#include <gtest/gtest.h>

#include "tests/e2e/E2eFixture.h"
#include "tests/e2e/HttpSupport.h"

namespace e2e {
namespace {

class E2eDebug : public E2eTest {};

TEST_F(E2eDebug, PageSavedUnderDebugLeavesLogLevelAsItWas) {
  UseScratchDatabase();
  ASSERT_TRUE(StartGateway());
  ConfigureRelay();
  relay_->Remove("LogLevel");
  relay_->SetVerb("debug");
  ASSERT_TRUE(StartRelay());
  ASSERT_TRUE(WaitLogin());

  HttpReply form = HttpGet(relay_->HttpPort(), "/Parameters", "admin", kAdminPassword);
  ASSERT_EQ(form.status, 200) << form.error;
  auto fields = FormInputs(form.body);
  bool shown = false;
  for (auto& [k, v] : fields) {
    if (k == "LogLevel") shown = v == "3";
    if (k == "DialogCarrierNAME") v = "SavedUnderDebug";
  }
  EXPECT_TRUE(shown) << "the debug mode's level is what the page shows";
  HttpReply r = HttpPostForm(relay_->HttpPort(), "/Parameters", EncodeForm(fields), "admin", kAdminPassword);
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  ASSERT_TRUE(relay_->WaitLog("Service mobrelay Restart\tInitialisation", 1, kLongWait));

  const std::string stored = ReadFile(relay_->SettingsFile());
  EXPECT_NE(stored.find("SavedUnderDebug"), std::string::npos) << "the form was stored:\n" << stored;
  EXPECT_EQ(stored.find("LogLevel"), std::string::npos) << "no LogLevel stored:\n" << stored;
  // After the save the debug run goes on at its level, and its page says so.
  HttpReply again = HttpGet(relay_->HttpPort(), "/Parameters", "admin", kAdminPassword);
  ASSERT_EQ(again.status, 200) << again.error;
  for (const auto& [k, v] : FormInputs(again.body)) {
    if (k == "LogLevel") {
      EXPECT_EQ(v, "3");
    }
  }
  EXPECT_TRUE(StopRelayInOrder());
}

}  // namespace
}  // namespace e2e
