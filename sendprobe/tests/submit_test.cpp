// The pieces of the submit call that need no database: the parameters of the
// procedure, the connection string and the texts of the error reports.
#include <gtest/gtest.h>

#include "platform/ado/ado.h"
#include "sendprobe/ProbeDatabase.h"

using namespace platform::ado;
using namespace sendprobe;

TEST(ProbeSubmit, ParametersGoInProcedureOrderSizedByTheirGbkBytes) {
  Command cmd;
  // 中文 in GBK: two bytes each.
  AppendAddSubmitParameters(cmd, "13800138000", "10655", "\xD6\xD0\xCE\xC4ok", "HELP", "", "", "");
  ASSERT_EQ(cmd.Parameters().Count(), 7);
  struct Want {
    const char* name;
    std::u16string value;
    long size;
  };
  const Want want[] = {{"Mobile", u"13800138000", 11}, {"Msg", u"中文ok", 6}, {"SrcId", u"10655", 5},
                       {"ServiceId", u"HELP", 4},      {"FeeType", u"", 0},   {"FeeValue", u"", 0},
                       {"LinkId", u"", 0}};
  for (long i = 0; i < 7; ++i) {
    const Parameter& p = cmd.Parameters().Item(i);
    EXPECT_EQ(p.Name(), want[i].name);
    EXPECT_EQ(p.Type(), adBSTR);
    EXPECT_EQ(p.Direction(), adParamInput);
    EXPECT_EQ(p.Size(), want[i].size) << p.Name();
    // An empty field is an empty string, never a null.
    EXPECT_EQ(p.Value().vt(), VT_BSTR) << p.Name();
    EXPECT_EQ(p.Value().bstrVal(), want[i].value) << p.Name();
  }
}

TEST(ProbeSubmit, ConnectionStringKeepsEachValueInItsAttribute) {
  EXPECT_EQ(BuildConnectionString("provider", "sp", "pw"), "DSN=provider;Uid=sp;Pwd=pw;");
  EXPECT_EQ(BuildConnectionString("provider", "sp", "a;DSN=other"), "DSN=provider;Uid=sp;Pwd={a;DSN=other};");
  EXPECT_EQ(BuildConnectionString("p{x}", "sp", "}"), "DSN={p{x}}};Uid=sp;Pwd={}}};");
  // GBK in, UTF-8 out (the ODBC layer's form).
  EXPECT_EQ(BuildConnectionString("\xCA\xFD\xBE\xDD", "sp", "pw"), "DSN=数据;Uid=sp;Pwd=pw;");
}

TEST(ProbeSubmit, ReportTexts) {
  EXPECT_EQ(ProviderErrorText(Error(1045, "28000", "Access denied", "ODBC")),
            "Error number: 415\n Error Description: Access denied\n");
  EXPECT_EQ(ProviderErrorText(Error(-1, "HY000", "x", "ODBC")), "Error number: ffffffff\n Error Description: x\n");
  EXPECT_EQ(ComErrorText(ComError(kE_FAIL, "ODBC", "refused")),
            "code = -2147467259, meaning = Unspecified error, source = ODBC, desc = refused");
  EXPECT_EQ(ComErrorText(ComError(kE_FAIL)),
            "code = -2147467259, meaning = Unspecified error, source = (null), desc = (null)");
  EXPECT_EQ(ComErrorText(ComError(kAdErrInvalidArgument, "", "")),
            "code = -2146825287, meaning = Unknown error 0x800A0BB9, source = , desc = ");
}
