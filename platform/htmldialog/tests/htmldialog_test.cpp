#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>

#include "platform/htmldialog/HtmlDialog.h"
#include "platform/htmldialog/ResourceScheme.h"

using namespace platform::htmldialog;

namespace {

constexpr int kWaitMs = 60000;  // the first start of the web engine can be slow on a loaded machine

// Before any Qt object: offscreen, without GPU and sandbox.
const bool g_environment = [] {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The tests show only their own pages; the sandbox cannot start as root or
  // in containers without user name spaces.
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  RegisterResourceScheme();
  return true;
}();

int argc = 1;
char name[] = "htmldialog_test";
char* argv[] = {name, nullptr};

QVariant Eval(HtmlDialog& dlg, const QString& script) {
  QVariant result;
  bool done = false;
  dlg.RunScript(script, [&](const QVariant& v) {
    result = v;
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs)) << script.toStdString();
  return result;
}

}  // namespace

TEST(ResourceScheme, FindsResourcesWithoutRegardToCase) {
  EXPECT_EQ(FindResource("/htmldialog_test/check.ico"), ":/htmldialog_test/check.ico");
  EXPECT_EQ(FindResource("/HtmlDialog_Test/CHECK.ICO"), ":/htmldialog_test/check.ico");
  EXPECT_EQ(FindResource("/htmldialog_test/missing.ico"), "");
  EXPECT_EQ(FindResource("/htmldialog_test/../htmldialog_test/check.ico"), "");
  EXPECT_EQ(FindResource("/htmldialog_test"), "");  // a folder is no file
  EXPECT_EQ(ContentTypeFor("a/Page.HTML"), "text/html");
  EXPECT_EQ(ContentTypeFor("x.ico"), "image/x-icon");
  EXPECT_EQ(HtmlDialog::ColorFromNumber(0xFF0000), "#ff0000");
  EXPECT_EQ(HtmlDialog::ColorFromNumber(0), "#000000");
  EXPECT_EQ(HtmlDialog::JsString("a\"b\\c\n</script>"), "\"a\\\"b\\\\c\\n</script>\"");
}

// One start of the web engine for the whole smoke test: the page loads from
// the resources, elements are written, and events reach the event map.
TEST(HtmlDialog, LoadsThePageWritesElementsAndDispatchesEvents) {
  ASSERT_TRUE(g_environment);
  QApplication app(argc, argv);
  HtmlDialog dlg(":/htmldialog_test/page.html");

  QString clickedId, clickedTag, hoveredId, outId;
  QStringList hoveredClasses;
  int hoverCount = 0, clickCount = 0;
  dlg.MapEventById(HtmlEvent::Click, "ButtonOK", [&](const HtmlElement& e) {
    ++clickCount;
    clickedId = e.id;
    clickedTag = e.tagName;
  });
  dlg.MapEventByClass(HtmlEvent::MouseOver, "hotElement", [&](const HtmlElement& e) {
    hoveredId = e.id;
    hoveredClasses = e.classes;
    ++hoverCount;
    dlg.SetElementStyle(e, "color", HtmlDialog::ColorFromNumber(0xFF0000));
    dlg.SetElementStyle(e, "text-decoration", "underline");
  });
  dlg.MapEventByClass(HtmlEvent::MouseOut, "hotElement", [&](const HtmlElement& e) {
    outId = e.id;
    dlg.SetElementStyle(e, "text-decoration", "");
  });

  bool crashed = false;
  int exitStatus = 0;
  QObject::connect(dlg.View()->page(), &QWebEnginePage::renderProcessTerminated, &dlg,
                   [&](QWebEnginePage::RenderProcessTerminationStatus, int code) {
                     crashed = true;
                     exitStatus = code;
                   });
  dlg.resize(400, 300);
  dlg.show();
  dlg.LoadPage();
  EXPECT_EQ(dlg.PageUrl().toString(), "res:/htmldialog_test/page.html");
  const bool up = QTest::qWaitFor([&] { return crashed || (dlg.IsPageLoaded() && dlg.IsEventSinkReady()); }, kWaitMs);
  if (crashed) GTEST_SKIP() << "the web engine cannot run here: its render process ended with status " << exitStatus;
  ASSERT_TRUE(up) << "page not loaded within " << kWaitMs << " ms";

  // The page is UTF-8, its image found beside it whatever the case of its name.
  EXPECT_EQ(Eval(dlg, "document.getElementById('label').innerText").toString(), QString("确定"));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return Eval(dlg, "document.getElementById('icon').complete").toBool(); }, kWaitMs));
  EXPECT_EQ(Eval(dlg, "document.getElementById('icon').naturalWidth").toInt(), 16);

  // Writes by id, in the order made; a missing element is reported, not created.
  int answers = 0;
  bool wroteText = false, wroteHtml = false, hasMissing = true, wroteMissing = true;
  dlg.SetElementText("figure", "8192", [&](bool ok) { wroteText = ok; ++answers; });
  dlg.SetElementHtml("box", "<TABLE><TR><TD id=cell>\"引号\" &amp; <B>b</B></TD></TR></TABLE>",
                     [&](bool ok) { wroteHtml = ok; ++answers; });
  dlg.HasElement("nowhere", [&](bool ok) { hasMissing = ok; ++answers; });
  dlg.SetElementText("nowhere", "x", [&](bool ok) { wroteMissing = ok; ++answers; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answers == 4; }, kWaitMs));
  EXPECT_TRUE(wroteText);
  EXPECT_TRUE(wroteHtml);
  EXPECT_FALSE(hasMissing);
  EXPECT_FALSE(wroteMissing);
  EXPECT_EQ(Eval(dlg, "document.getElementById('figure').innerText").toString(), "8192");
  EXPECT_EQ(Eval(dlg, "document.getElementById('cell').innerText").toString(), QString("\"引号\" & b"));
  // Text is text: markup in it is not parsed.
  dlg.SetElementText("figure", "<B>x</B>");
  EXPECT_EQ(Eval(dlg, "document.getElementById('figure').children.length").toInt(), 0);

  // A click on the button reaches its id entry.
  Eval(dlg, "document.getElementById('ButtonOK').click()");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !clickedId.isEmpty(); }, kWaitMs));
  EXPECT_EQ(clickedId, "ButtonOK");
  EXPECT_EQ(clickedTag, "BUTTON");

  // Mouse over an element of the class: its handler changes that element's style.
  Eval(dlg, "document.getElementById('hot').dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))");
  ASSERT_TRUE(QTest::qWaitFor([&] { return hoverCount == 1; }, kWaitMs));
  EXPECT_EQ(hoveredId, "hot");
  EXPECT_EQ(hoveredClasses, QStringList({"hotElement", "other"}));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Eval(dlg, "document.getElementById('hot').style.color").toString() == "rgb(255, 0, 0)"; }, kWaitMs));
  EXPECT_EQ(Eval(dlg, "document.getElementById('hot').style.textDecorationLine").toString(), "underline");
  Eval(dlg, "document.getElementById('hot').dispatchEvent(new MouseEvent('mouseout', {bubbles: true}))");
  ASSERT_TRUE(QTest::qWaitFor([&] { return outId == "hot"; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Eval(dlg, "document.getElementById('hot').style.textDecorationLine").toString().isEmpty(); },
      kWaitMs));
  // An element without an id matches by class too; a click elsewhere matches no entry.
  Eval(dlg, "document.querySelectorAll('.hotElement')[1].dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))");
  ASSERT_TRUE(QTest::qWaitFor([&] { return hoverCount == 2; }, kWaitMs));
  EXPECT_EQ(hoveredId, "");
  Eval(dlg, "document.getElementById('label').click()");
  Eval(dlg, "document.getElementById('hot').click()");
  Eval(dlg, "document.getElementById('ButtonOK').click()");
  ASSERT_TRUE(QTest::qWaitFor([&] { return clickCount >= 2; }, kWaitMs));
  EXPECT_EQ(clickCount, 2);

  // The page's own scripts cannot reach the dialog's helpers.
  EXPECT_EQ(Eval(dlg, "typeof window.__dhtml").toString(), "object");
  QVariant mainWorld;
  bool mainDone = false;
  dlg.View()->page()->runJavaScript("typeof window.__dhtml", 0, [&](const QVariant& v) {
    mainWorld = v;
    mainDone = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return mainDone; }, kWaitMs));
  EXPECT_EQ(mainWorld.toString(), "undefined");
}
