// The settings window on Qt with real widgets on the offscreen platform: a
// save of what was typed (whole, unknown members kept), a value refused with
// its words, Enter and Escape, the test upload through the real
// orvanta_check against a real HTTPS server, the agent's preview shown with
// its figures, the camera tested and the window's own picture while no agent
// runs, the mask drawn with the mouse, the fit on a small screen at 150 %, and
// the tray's first start that opens the window by itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QTabWidget>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "camera_list.h"
#include "https_test_server.h"
#include "platform.h"
#include "process_control.h"
#include "requests.h"
#include "settings_file.h"
#include "settings_form.h"
#include "settings_window_qt.h"
#include "test_end_to_end_support.h"
#include "test_support.h"
#include "test_tray_fake_agent.h"
#include "tray_menu.h"

namespace {

namespace fs = std::filesystem;
using namespace orvanta_tray;
using orvanta::Json;
using orvanta_test::TempDir;

// Polls until the condition holds or the limit passes. The tests never enter the event loop, so
// timers, finished processes and posted events reach the window only while this function pumps
// them; a plain wait_until would look at widgets that never change.
template <typename Condition>
bool wait_serving_events(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return orvanta_test::wait_until(
      [&] {
        // Events go first, so the condition judges the widgets as those events left them.
        QCoreApplication::processEvents();
        return condition();
      },
      limit);
}

void write_config(const fs::path& folder, const Json& settings) {
  orvanta_test::write_file(folder / "config.json", orvanta::settings_file_text(settings));
}

// The result is dereferenced unchecked, so call this only where the file is known to exist and to
// parse, as after write_config or a successful save.
Json read_config(const fs::path& folder) { return *orvanta::read_settings_file(folder / "config.json").json; }

// Each test gets its own folder, window pointer and save record. A test with several cases shares
// them between the cases, so it must delete the window, or see it closed, before it opens the next
// one, and clear saved_ where a case reads it.
class SettingsWindowQt : public testing::Test {
 protected:
  void TearDown() override {
    // A window that closed itself has already turned the QPointer null, and deleting null does
    // nothing, so this suits tests that saved as well as those that left the window open.
    delete window_;
    // Objects given to deleteLater go only when their DeferredDelete event is delivered. With no
    // event loop running it is sent by hand, here for all receivers, so that nothing outlives the
    // test's folder.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The window for the test's folder, shown.
  QDialog& open_window() {
    SettingsWindowSetup setup;
    setup.agent_folder = folder_.path();
    setup.check_program = orvanta_test::program_dir() / platform::program_file_name("orvanta_check");
    // Storing the argument gives three states: empty while no save was reported, false for a save
    // that needs no restart of the agent, true for one that does.
    setup.saved = [this](bool restart_needed) { saved_ = restart_needed; };
    window_ = make_settings_window(setup);
    window_->show();
    return *window_;
  }

  // Looks a widget up by object name and type together; a right name with the wrong type finds
  // nothing. A settings line is named like its member in config.json, and its error label has
  // "_problem" added.
  template <typename Widget>
  Widget& find(const char* name) {
    auto* widget = window_->findChild<Widget*>(name);
    EXPECT_NE(widget, nullptr) << "no widget " << name;
    return *widget;
  }

  void set_text(const char* field, const char* text) { find<QLineEdit>(field).setText(text); }
  void set_text(const char* field, const std::string& text) { set_text(field, text.c_str()); }
  void choose_camera(int index) {
    QComboBox& choice = find<QComboBox>("camera_choice");
    // Picks by the camera index stored with the row, not by the row's position; -1 stands for the
    // network camera. findData gives -1 when no row carries the index, which would leave nothing
    // chosen, so an index the system does not list must be in the settings before the window
    // opens.
    choice.setCurrentIndex(choice.findData(index));
  }
  QString camera_answer() { return find<QLabel>("camera_test_answer").text(); }
  // The button's slots run before this returns, so what the window does directly in answer can be
  // checked at once; what comes from a process or a timer needs wait_serving_events. A disabled
  // button ignores the click.
  void click(const char* button) { find<QAbstractButton>(button).click(); }

  // Tells whether the window was destroyed, not merely hidden: it delivers the pending deletion
  // first, then asks the QPointer. Without that delivery a window that closed properly would still
  // count as open.
  bool window_closed() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return window_.isNull();
  }

  TempDir folder_;
  QPointer<QDialog> window_;
  std::optional<bool> saved_;
};

TEST_F(SettingsWindowQt, SavesWhatWasTypedWholeKeepingUnknownMembers) {
  Json file = orvanta::default_config();
  // No line of the form stands for this member, so it survives only if the save starts from the
  // file's content instead of building it from the fields.
  file["note for the admin"] = "kept";
  write_config(folder_.path(), file);
  open_window();
  EXPECT_EQ(find<QLineEdit>("api_key").echoMode(), QLineEdit::Password);
  find<QCheckBox>("api_key_show").setChecked(true);
  EXPECT_EQ(find<QLineEdit>("api_key").echoMode(), QLineEdit::Normal);
  set_text("upload_url", "https://clips.test/api/upload.php");
  set_text("api_key", "the-key");
  set_text("pc_id", "");
  set_text("max_clip_seconds", "20");
  find<QCheckBox>("delete_after_upload").setChecked(false);
  click("save");

  // Comparing the optional with true fails both when nothing was reported and when the save
  // claimed that no restart is needed.
  EXPECT_EQ(saved_, true);
  EXPECT_TRUE(window_closed());
  // Starting from the file as written carries the unknown member and the untouched defaults along,
  // so comparing the whole dumps also catches a member that was lost, added or altered without
  // being typed.
  Json expected = file;
  expected["upload_url"] = "https://clips.test/api/upload.php";
  expected["api_key"] = "the-key";
  // An emptied line is saved as an empty string, not dropped from the file.
  expected["pc_id"] = "";
  // Typed as text, but expected back as a number.
  expected["max_clip_seconds"] = 20.0;
  expected["delete_after_upload"] = false;
  EXPECT_EQ(read_config(folder_.path()).dump(), expected.dump());
}

TEST_F(SettingsWindowQt, AWrongValueIsRefusedBesideItsFieldOnItsPage) {
  write_config(folder_.path(), orvanta::default_config());
  // The raw text is kept, not the parsed settings, so even a rewrite with equal values would show
  // in the comparison at the end.
  const std::string before = orvanta_test::read_file(folder_.path() / "config.json");
  open_window();
  set_text("record_idle_seconds", "0");
  click("save");

  const QLabel& problem = find<QLabel>("record_idle_seconds_problem");
  // isVisible is true only when the parents are visible as well, so this also requires the page
  // that holds the field to be in front.
  EXPECT_TRUE(problem.isVisible());
  EXPECT_EQ(problem.text(), "must be above 0");
  const QTabWidget& tabs = *window_->findChild<QTabWidget*>();
  EXPECT_EQ(tabs.tabText(tabs.currentIndex()), "Clips");
  EXPECT_FALSE(window_closed());
  EXPECT_FALSE(saved_.has_value());
  EXPECT_EQ(orvanta_test::read_file(folder_.path() / "config.json"), before);
}

TEST_F(SettingsWindowQt, EnterSavesAndEscapeCancels) {
  struct Case {
    int key;
    bool saved;
  };
  for (const Case test : {Case{Qt::Key_Return, true}, Case{Qt::Key_Escape, false}}) {
    SCOPED_TRACE(test.key);
    write_config(folder_.path(), orvanta::default_config());
    // Both cases share the fixture: the save made by Return would otherwise still be recorded when
    // Escape is checked.
    saved_.reset();
    open_window();
    QLineEdit& key = find<QLineEdit>("api_key");
    key.setText("typed");
    key.setFocus();
    QKeyEvent press(QEvent::KeyPress, test.key, Qt::NoModifier);
    // The key goes to the line being typed in, not to the dialog. A key press that the line leaves
    // unaccepted is passed on to its parents, which is how it reaches the dialog.
    QApplication::sendEvent(&key, &press);
    EXPECT_TRUE(window_closed());
    EXPECT_EQ(saved_.has_value(), test.saved);
    EXPECT_EQ(read_config(folder_.path())["api_key"], test.saved ? "typed" : orvanta::DEFAULT_API_KEY);
  }
}

TEST_F(SettingsWindowQt, EveryLineHasItsLabelAndTabFollowsTheReadingOrder) {
  QDialog& window = open_window();
  for (const FormField& field : settings_form_fields()) {
    // The camera is picked from a list, labelled as a line is.
    if (field.input == FieldInput::check) continue;
    SCOPED_TRACE(field.name);
    // The camera index has no line edit of its own; the list named camera_choice takes its place
    // and must meet the same demands.
    QWidget& line = field.name == "camera_index" ? find<QWidget>("camera_choice") : find<QLineEdit>(field.name.c_str());
    bool labelled = false;
    // A label belongs to a line through its buddy, so a label that merely stands next to the line
    // does not count.
    for (const QLabel* label : window.findChildren<QLabel*>()) labelled |= label->buddy() == &line;
    EXPECT_TRUE(labelled);
    EXPECT_EQ(line.accessibleName().toStdString(), field.label);
  }
  QStringList upload_chain;
  QWidget* next = &find<QLineEdit>("upload_url");
  // Follows the focus chain from the upload address and notes five stops. The chain also holds
  // widgets that take no focus, such as labels, which the inner loop passes over. It is a ring, so
  // next never becomes null.
  for (int step = 0; step < 5; ++step, next = next->nextInFocusChain()) {
    while (next->focusPolicy() == Qt::NoFocus) next = next->nextInFocusChain();
    upload_chain << next->objectName();
  }
  EXPECT_EQ(upload_chain, QStringList({"upload_url", "api_key", "api_key_show", "pc_id", "verify_tls"}));
}

TEST_F(SettingsWindowQt, TestUploadSaysTheServicesAnswerInWords) {
  struct Case {
    const char* name;
    int status;  // 0: nothing listens
    const char* answer;
  };
  const Case cases[] = {
      {"accepted", 200, "Accepted: the service took the test clip."},
      {"wrong key", 401, "Refused (401): wrong key?"},
      {"unreachable", 0, "Unreachable: nothing answers at that address."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    orvanta_test::TestServer server;
    if (test.status != 200) {
      orvanta_test::TestReply refusal;
      refusal.status = test.status;
      refusal.body = R"({"ok": false})";
      server.set_reply(refusal);
    }
    const std::string url =
        test.status ? server.url()
                    : "https://127.0.0.1:" + std::to_string(orvanta_test::unused_local_port()) + "/api/upload.php";
    write_config(folder_.path(), orvanta::default_config());
    open_window();
    set_text("upload_url", url.c_str());
    set_text("api_key", "key-to-test");
    find<QCheckBox>("verify_tls").setChecked(false);
    click("test_upload");
    const QLabel& answer = find<QLabel>("test_upload_answer");
    // The enabled button is the sign that the check has ended, so this wait relies on the click
    // having disabled it before returning; otherwise it would pass at once and the answer would be
    // read too early.
    EXPECT_TRUE(wait_serving_events([&] { return find<QAbstractButton>("test_upload").isEnabled(); }));
    EXPECT_EQ(answer.text().toStdString(), test.answer);
    if (test.status) {
      const std::vector<orvanta_test::ReceivedRequest> requests = server.requests();
      // One press must make exactly one request; the assertion also guards the access to
      // requests[0] below.
      ASSERT_EQ(requests.size(), 1u);
      bool key_sent = false;
      for (const auto& part : requests[0].parts) key_sent |= part.name == "api_key" && part.content == "key-to-test";
      EXPECT_TRUE(key_sent);
    }
    // The test saves nothing.
    EXPECT_EQ(read_config(folder_.path())["upload_url"], orvanta::DEFAULT_UPLOAD_URL);
    // Ends this case's window before the next open_window overwrites the pointer, which would
    // leave the old one alive with nobody to delete it.
    delete window_;
  }
}

TEST_F(SettingsWindowQt, ShowsTheAgentsPictureWithWhatCountsAsMotionAndAsksForIt) {
  const fs::path preview = folder_.path() / PREVIEW_FOLDER;
  fs::create_directories(preview);
  QImage picture(160, 120, QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  ASSERT_TRUE(picture.save(QString::fromStdString((preview / PREVIEW_IMAGE_FILE).string()), "JPG"));
  // Taken before the window opens, so it is a lower bound for the time of any request the window
  // makes.
  const long long now = std::time(nullptr);
  orvanta_test::write_file(preview / PREVIEW_FIGURES_FILE,
                           R"({"updated_unix": )" + std::to_string(now) +
                               R"(, "width": 160, "height": 120, "motion_area": 1234, "min_motion_area": 5000,
                                  "boxes": [[10, 10, 30, 20], [50, 40, 20, 20]]})");
  open_window();
  EXPECT_TRUE(wait_serving_events([&] { return find<QLabel>("motion_area_now").text() == "now: 1234"; }));
  EXPECT_EQ(find<QWidget>("preview").accessibleDescription(), "2 moving parts, motion area 1234");
  // The next picture, within the same second.
  orvanta_test::write_file(preview / PREVIEW_FIGURES_FILE,
                           R"({"updated_unix": )" + std::to_string(now) +
                               R"(, "width": 160, "height": 120, "motion_area": 99, "min_motion_area": 5000,
                                  "boxes": [[0, 0, 5, 5]]})");
  // Both figures files carry the same updated_unix, so the window passes only if it notices a new
  // picture by something other than that stamp.
  EXPECT_TRUE(wait_serving_events([&] { return find<QLabel>("motion_area_now").text() == "now: 99"; }));
  EXPECT_EQ(find<QWidget>("preview").accessibleDescription(), "1 moving part, motion area 99");

  const orvanta::TakenRequests taken = orvanta::take_requests(folder_.path());
  ASSERT_FALSE(taken.requests.empty());
  EXPECT_EQ(taken.requests[0].kind, orvanta::RequestKind::preview);
  EXPECT_GE(taken.requests[0].until, now + PREVIEW_ASKED_FOR.count());
  // The window asks some time after now was taken, and may ask again while the test waits; the 60
  // seconds leave room for that.
  EXPECT_LE(taken.requests[0].until, now + PREVIEW_ASKED_FOR.count() + 60);
}

TEST_F(SettingsWindowQt, OffersTheCamerasTheSystemListsByNameAndTheNetworkCamera) {
  Json file = orvanta::default_config();
  file["camera_index"] = 7;
  write_config(folder_.path(), file);
  open_window();
  QStringList expected;
  // Built with the window's own helpers, not spelled out, so the test holds on a machine with any
  // number of cameras. Passing 7 accounts for the configured camera even when the system does not
  // list it.
  for (const CameraChoice& choice : camera_choices(orvanta::list_cameras(), 7)) {
    expected << QString::fromStdString(choice.text);
  }
  expected << "Network camera";
  const QComboBox& choice = find<QComboBox>("camera_choice");
  QStringList shown;
  for (int row = 0; row < choice.count(); ++row) shown << choice.itemText(row);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(choice.currentData().toInt(), 7) << "the configured camera stays chosen";
}

TEST_F(SettingsWindowQt, TestShowsAFrameOfTheCameraAndTheMotionPageItsPictureWhileNoAgentRuns) {
  const fs::path video = folder_.path() / "room.mp4";
  ASSERT_TRUE(orvanta_test::make_room_video(video));
  write_config(folder_.path(), orvanta::default_config());
  open_window();
  choose_camera(-1);
  // A video file's path stands in for the network camera's address, so the test needs no camera.
  set_text("camera_url", video.string());
  click("test_camera");
  EXPECT_TRUE(wait_serving_events([&] { return camera_answer().endsWith(" works"); })) << camera_answer().toStdString();
  EXPECT_EQ(camera_answer().toStdString(), "The camera at " + video.string() + " works");
  EXPECT_FALSE(find<QLabel>("camera_test_picture").pixmap().isNull());

  // The motion page shows the window's own pictures of that camera, figures
  // and all, until an agent runs: then the agent's.
  QTabWidget& tabs = *window_->findChild<QTabWidget*>();
  // The page is picked by position: inserting or moving a page before it means changing this
  // number.
  tabs.setCurrentIndex(2);
  EXPECT_TRUE(wait_serving_events([&] { return find<QLabel>("motion_area_now").text() != "now: -"; }));
  EXPECT_TRUE(find<QWidget>("preview").accessibleDescription().contains("motion area"));
  const fs::path preview = folder_.path() / PREVIEW_FOLDER;
  fs::create_directories(preview);
  QImage picture(160, 120, QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  ASSERT_TRUE(picture.save(QString::fromStdString((preview / PREVIEW_IMAGE_FILE).string()), "JPG"));
  const long long now = std::time(nullptr);
  orvanta_test::write_file(preview / PREVIEW_FIGURES_FILE,
                           R"({"updated_unix": )" + std::to_string(now) +
                               R"(, "width": 160, "height": 120, "motion_area": 4321, "min_motion_area": 5000,
                                  "boxes": []})");
  EXPECT_NE(find<QLabel>("motion_area_now").text(), "now: 4321") << "no agent yet: its files are old";
  // The test's own process id names a process that is sure to be running, and the stamp is fresh,
  // so the status reads as that of a live agent.
  orvanta_test::write_file(folder_.path() / "orvanta_status.json", Json{{"state", "monitoring"},
                                                                        {"pid", static_cast<long long>(getpid())},
                                                                        {"updated_unix", now},
                                                                        {"camera", video.string()}}
                                                                       .dump());
  EXPECT_TRUE(wait_serving_events([&] { return find<QLabel>("motion_area_now").text() == "now: 4321"; }));
}

TEST_F(SettingsWindowQt, ACameraThatDoesNotOpenIsSaidInWordsWithoutItsPassword) {
  // Nothing listens on this local port, so the connection fails. The login is typed in its own
  // lines, and the expected answer holds the bare address alone.
  const std::string address = "http://127.0.0.1:" + std::to_string(orvanta_test::unused_local_port()) + "/cam";
  struct Case {
    int camera;  // -1: the network camera above, with a login
    std::string answer;
  };
  const Case cases[] = {{57, "Camera 57 does not open"}, {-1, "The camera at " + address + " does not open"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.answer);
    Json file = orvanta::default_config();
    // Camera 57 is written to the settings first so that the list has a row for choose_camera to
    // find.
    if (test.camera >= 0) file["camera_index"] = test.camera;
    write_config(folder_.path(), file);
    open_window();
    choose_camera(test.camera);
    if (test.camera < 0) {
      set_text("camera_url", address);
      set_text("camera_user", "admin");
      set_text("camera_password", "pa55-w0rd");
    }
    click("test_camera");
    EXPECT_TRUE(wait_serving_events([&] { return camera_answer().endsWith(" does not open"); }))
        << camera_answer().toStdString();
    EXPECT_EQ(camera_answer().toStdString(), test.answer);
    EXPECT_TRUE(find<QLabel>("camera_test_picture").pixmap().isNull());
    delete window_;
  }
}

TEST_F(SettingsWindowQt, WhileTheAgentRunsTheTestShowsItsPictureOrSaysToStopIt) {
  const fs::path preview = folder_.path() / PREVIEW_FOLDER;
  fs::create_directories(preview);
  QImage picture(160, 120, QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  ASSERT_TRUE(picture.save(QString::fromStdString((preview / PREVIEW_IMAGE_FILE).string()), "JPG"));
  const long long now = std::time(nullptr);
  orvanta_test::write_file(preview / PREVIEW_FIGURES_FILE,
                           R"({"updated_unix": )" + std::to_string(now) +
                               R"(, "width": 160, "height": 120, "motion_area": 10, "min_motion_area": 5000,
                                  "boxes": []})");
  orvanta_test::write_file(folder_.path() / "orvanta_status.json", Json{{"state", "monitoring"},
                                                                        {"pid", static_cast<long long>(getpid())},
                                                                        {"updated_unix", now},
                                                                        {"camera", "camera 0"}}
                                                                       .dump());
  struct Case {
    int camera;
    const char* answer;
    bool picture;
  };
  for (const Case test : {Case{0, "The agent is watching this camera; its picture follows", true},
                          Case{1, "The agent is watching camera 0: stop it to test another camera", false}}) {
    SCOPED_TRACE(test.camera);
    Json file = orvanta::default_config();
    file["camera_index"] = test.camera;
    write_config(folder_.path(), file);
    open_window();
    click("test_camera");
    // Read right after the click, without serving events: the window must answer from the agent's
    // status file at once, in both cases. Only for camera 0 does a second answer follow, once the
    // picture is there.
    EXPECT_EQ(camera_answer().toStdString(), test.answer);
    if (test.picture) {
      EXPECT_TRUE(wait_serving_events([&] { return camera_answer() == "Camera 0 works"; }))
          << camera_answer().toStdString();
      EXPECT_FALSE(find<QLabel>("camera_test_picture").pixmap().isNull());
    }
    delete window_;
  }
}

TEST_F(SettingsWindowQt, AMaskDraggedOnThePictureIsSavedBesideTheSettings) {
  if (!find_form_field("motion_mask")) GTEST_SKIP() << "this build's agent takes no mask";
  const fs::path preview = folder_.path() / PREVIEW_FOLDER;
  fs::create_directories(preview);
  QImage picture(160, 120, QImage::Format_RGB32);
  picture.fill(Qt::gray);
  ASSERT_TRUE(picture.save(QString::fromStdString((preview / PREVIEW_IMAGE_FILE).string()), "JPG"));
  orvanta_test::write_file(preview / PREVIEW_FIGURES_FILE,
                           R"({"updated_unix": 1, "width": 160, "height": 120, "motion_area": 0,
                               "min_motion_area": 5000, "boxes": []})");
  write_config(folder_.path(), orvanta::default_config());
  open_window();
  QWidget& view = find<QWidget>("preview");
  view.resize(320, 240);  // the picture at twice its size
  // The picture must be loaded before the drag, since the mask is laid out in the picture's
  // pixels.
  EXPECT_TRUE(wait_serving_events([&] { return find<QLabel>("motion_area_now").text() == "now: 0"; }));
  const auto mouse = [&](QEvent::Type type, QPoint at) {
    QMouseEvent event(type, at, view.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &event);
  };
  mouse(QEvent::MouseButtonPress, {0, 0});
  mouse(QEvent::MouseMove, {100, 60});
  // At twice the size, the drag from 0,0 to 160,120 on the view covers 0,0 to 80,60 of the
  // picture. Pixel 40,30 therefore lies inside the mask and 120,90 outside it.
  mouse(QEvent::MouseButtonRelease, {160, 120});
  click("save");

  EXPECT_EQ(saved_, true);
  EXPECT_EQ(read_config(folder_.path())["motion_mask"], MASK_FILE);
  const QImage mask(QString::fromStdString((folder_.path() / MASK_FILE).string()));
  ASSERT_EQ(mask.size(), QSize(160, 120));
  EXPECT_EQ(qGray(mask.pixel(40, 30)), 0) << "dragged over: ignored";
  EXPECT_EQ(qGray(mask.pixel(120, 90)), 255) << "outside: watched";
}

TEST_F(SettingsWindowQt, FitsASmallScreenAt150Percent) {
  QDialog& window = open_window();
  // Scaled up from the size at 100 %: a height hint of 480 gives 720, which is just what 768 less
  // 48 allows.
  const QSize needed = window.sizeHint() * 1.5;
  EXPECT_LE(needed.width(), 1366);
  EXPECT_LE(needed.height(), 768 - 48) << "room for the taskbar";
  // Every page fits the window at that size.
  QTabWidget& tabs = *window.findChild<QTabWidget*>();
  for (int page = 0; page < tabs.count(); ++page) {
    SCOPED_TRACE(tabs.tabText(page).toStdString());
    tabs.setCurrentIndex(page);
    // Changing the page only schedules a new layout; activating it now makes the sizes compared
    // below the current ones.
    window.layout()->activate();
    const QSize page_needs = tabs.widget(page)->minimumSizeHint();
    EXPECT_LE(page_needs.width(), tabs.widget(page)->width());
    EXPECT_LE(page_needs.height(), tabs.widget(page)->height());
  }
}

TEST(TrayFirstStart, OpensTheSettingsWindowWhileNoUploadServiceIsSet) {
  struct Case {
    const char* upload_url;  // nullptr: no settings file yet
    bool opens;
  };
  // The default address counts as no service set, just like a missing file; only an address of
  // one's own keeps the window shut.
  for (const Case test : {Case{nullptr, true}, Case{orvanta::DEFAULT_UPLOAD_URL, true},
                          Case{"https://clips.test/api/upload.php", false}}) {
    SCOPED_TRACE(test.upload_url ? test.upload_url : "no file");
    TempDir folder;
    if (test.upload_url) {
      Json settings = orvanta::default_config();
      settings["upload_url"] = test.upload_url;
      write_config(folder.path(), settings);
    }
    Tray tray(folder.path(), Desktop{});
    TrayIcon* icon = build_tray_icon(tray);
    open_settings_when_unset(*icon);
    QPointer<QWidget> window;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      // The window is reached through Qt's list of top-level widgets, since the tray hands out no
      // pointer to it. Where none opened the pointer stays null, and the delete below does
      // nothing.
      if (widget->objectName() == "settings_window" && widget->isVisible()) window = widget;
    }
    EXPECT_EQ(!window.isNull(), test.opens);
    delete window;
    close_tray_icon(icon);
  }
}

TEST(TraySettings, ASaveThatChangesWhatTheAgentReadsStopsItAndStartsItAgain) {
  struct Case {
    const char* field;  // nullptr: saved unchanged
    bool restarted;
  };
  for (const Case test : {Case{nullptr, false}, Case{"min_motion_area", true}}) {
    SCOPED_TRACE(test.field ? test.field : "unchanged");
    TempDir folder;
    write_config(folder.path(), orvanta::default_config());
    tray_test::install_fake_agent(folder.path(), AGENT_NAME);
    Tray tray(folder.path(), Desktop{});
    TrayIcon* icon = build_tray_icon(tray);
    tray.agent.ensure_agent_running();
    const long long first = tray.agent.agent_run().pid;
    // Waits for the fake agent's own report, so that the save meets an agent that is up and not
    // one still starting.
    ASSERT_TRUE(tray_test::wait_for_report(folder.path(), first).has_value());

    const std::vector<MenuItem>& menu = tray_menu();
    on_settings_window(
        *icon, *std::find_if(menu.begin(), menu.end(), [](const MenuItem& row) { return row.text == "Settings..."; }));
    QPointer<QWidget> window;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "settings_window" && widget->isVisible()) window = widget;
    }
    ASSERT_FALSE(window.isNull());
    if (test.field) window->findChild<QLineEdit*>(test.field)->setText("7000");
    window->findChild<QAbstractButton*>("save")->click();

    if (test.restarted) {
      // The tick starts the agent again once the stopped one has gone.
      EXPECT_TRUE(wait_serving_events([&] {
        // The tick is called by hand on every poll: early ones may still find the old agent
        // ending. Comparing the pid tells the new agent from the old one, which also counts as
        // running until it has gone.
        on_tick(*icon);
        const AgentRun run = tray.agent.agent_run();
        return run.kind == AgentRun::Kind::running && run.pid != first;
      }));
      EXPECT_TRUE(tray_test::stopped_on_request(folder.path(), first)) << "the agent was let finish its clip";
    } else {
      on_tick(*icon);
      // Same pid after a tick: an unchanged save must leave the running agent alone.
      EXPECT_EQ(tray.agent.agent_run().pid, first);
    }
    // The agent is a separate process and would outlive the test, so it is stopped while its
    // folder still exists.
    tray.agent.stop_agent();
    close_tray_icon(icon);
    // Delivers the deletions still pending from this round, so that the next round does not meet
    // its widgets and none outlives the tray declared above.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

}  // namespace
