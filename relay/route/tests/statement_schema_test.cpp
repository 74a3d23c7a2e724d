// The relay's statements against the provider scripts of each database type:
// every table, column and function a statement names is one its script
// creates, under the name the engine resolves (Oracle folds unquoted names
// to upper case and keeps quoted ones as written). Checked as text, since
// only the MySQL/MariaDB scripts can run here.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "relay/route/RouteLoader.h"
#include "relay/settings/DerivedSettings.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Scripts(const std::string& type) {
  std::string all;
  for (const char* f : {"01_tables.sql", "02_functions.sql", "03_procedures.sql"}) {
    std::ifstream in(std::string(KESTREL_DB_DIR) + "/" + type + "/" + f);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

struct Name {
  std::string text;
  bool quoted;
};

// The names a statement uses, SQL words and numbers left out.
std::vector<Name> NamesIn(const std::string& sql) {
  static const std::set<std::string> kWords = {"SELECT", "FROM", "WHERE", "AND", "ORDER", "BY", "DESC", "LIMIT",
                                               "TOP", "ROWNUM"};
  std::vector<Name> out;
  std::regex token(R"("([^"]+)\"|([A-Za-z_][A-Za-z0-9_]*))");
  for (std::sregex_iterator it(sql.begin(), sql.end(), token), end; it != end; ++it) {
    if ((*it)[1].matched) out.push_back({(*it)[1].str(), true});
    else if (!kWords.count(Upper((*it)[2].str()))) out.push_back({(*it)[2].str(), false});
  }
  return out;
}

// Names the script defines: tables, their columns and functions, each as
// the engine stores it (upper case for an unquoted Oracle name).
std::set<std::string> Defined(const std::string& type, const std::string& script) {
  std::set<std::string> out;
  const bool oracle = type == "oracle";
  auto add = [&](const std::string& raw) {
    const bool quoted = raw.front() == '"';
    std::string n = quoted ? raw.substr(1, raw.size() - 2) : raw;
    out.insert(oracle && quoted ? n : Upper(n));
  };
  std::regex object(R"(CREATE\s+(?:OR\s+REPLACE\s+)?(?:TABLE|FUNCTION)\s+(?:IF\s+NOT\s+EXISTS\s+)?(?:dbo\.)?("[^"]+"|\w+))",
                    std::regex::icase);
  for (std::sregex_iterator it(script.begin(), script.end(), object), end; it != end; ++it) add((*it)[1].str());
  std::regex column(R"(\n\s+("[^"]+"|\w+)\s+(?:N?VARCHAR2?|N?CHAR|NUMBER|INT|INTEGER|BIGINT|BIT|TINYINT|NCLOB|TEXT|MEDIUMTEXT|DATETIME|TIMESTAMP|NVARCHAR)\b)",
                    std::regex::icase);
  for (std::sregex_iterator it(script.begin(), script.end(), column), end; it != end; ++it) add((*it)[1].str());
  return out;
}

bool Resolves(const std::string& type, const Name& n, const std::set<std::string>& defined) {
  static const std::set<std::string> kBuiltIn = {"LENGTH"};
  if (type == "mssql" && Upper(n.text) == "LEN") return true;
  if (kBuiltIn.count(Upper(n.text))) return true;
  if (type == "oracle") return defined.count(n.quoted ? n.text : Upper(n.text)) > 0;
  return defined.count(Upper(n.text)) > 0;
}

TEST(StatementSchema, RouteAndPollStatementsNameWhatEachScriptCreates) {
  for (const std::string type : {"mysql", "mssql", "oracle"}) {
    SCOPED_TRACE(type);
    const std::string script = Scripts(type);
    ASSERT_FALSE(script.empty());
    const std::set<std::string> defined = Defined(type, script);
    std::string poll;
    ASSERT_TRUE(relay::BuildPollStatement(type, 50, poll));
    for (const std::string& sql : {relay::RouteStatement(type), poll}) {
      SCOPED_TRACE(sql);
      const std::vector<Name> names = NamesIn(sql);
      EXPECT_GE(names.size(), 2u);
      for (const Name& n : names) EXPECT_TRUE(Resolves(type, n, defined)) << (n.quoted ? "\"" : "") << n.text;
    }
  }
  // The checker itself tells a quoted Oracle name from its upper-case form.
  const std::set<std::string> oracle = Defined("oracle", "CREATE TABLE Service (\n  SPNumber NVARCHAR2(50)\n);");
  EXPECT_FALSE(Resolves("oracle", {"Service", true}, oracle));
  EXPECT_TRUE(Resolves("oracle", {"service", false}, oracle));
  EXPECT_TRUE(Resolves("oracle", {"spnumber", false}, oracle));
}

}  // namespace
