// The tray's reading of the agent's status file, and what it decides from
// it: the icon, the tooltip, the age of a status, the notifications, and the
// amber image.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "agent_status.h"
#include "orvanta_names.h"
#include "platform.h"
#include "status_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using orvanta::ProblemKind;
using orvanta_tray::AgentProcessState;
using orvanta_tray::AgentState;
using orvanta_tray::AgentStatus;
using orvanta_tray::IconColour;
using orvanta_tray::TrayState;
using orvanta_tray::TrayView;
using Kind = AgentProcessState::Kind;

// Shared by three tests, which also cut it in half and pad it with blanks. The opening brace has
// to stay its first character, because the padding goes in right after it. The null for
// last_clip_sent is deliberate: it stands for an agent that has sent nothing yet.
const std::string STATUS_TEXT = R"({
  "state": "attention",
  "message": "The service refused the last clip: 401 invalid key",
  "problem": "upload_refused",
  "status": 401,
  "since": "2025-03-14 10:40:00",
  "camera": "camera 0",
  "clips_waiting": 3,
  "last_clip_recorded": "2025-03-14 10:41:12",
  "last_clip_sent": null,
  "updated": "2025-03-14 10:42:05",
  "updated_unix": 1710409325,
  "pid": 4242
}
)";

// The outer optional says whether the text was a status at all; the optionals inside it say which
// members had a value. The ASSERT on the outer one has to come first, since the lines below
// dereference it.
TEST(AgentStatusFile, ReadsTheMembersTheTrayUses) {
  const auto status = orvanta_tray::parse_agent_status(STATUS_TEXT);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, AgentState::attention);
  EXPECT_EQ(status->message, "The service refused the last clip: 401 invalid key");
  EXPECT_EQ(status->problem, ProblemKind::upload_refused);
  EXPECT_EQ(status->status, 401);
  EXPECT_EQ(status->camera, "camera 0");
  EXPECT_EQ(status->clips_waiting, 3);
  // A JSON null is read as an empty optional, not as an empty text or the word null.
  EXPECT_FALSE(status->last_clip_sent);
  EXPECT_EQ(status->updated_unix, 1710409325);
  EXPECT_EQ(status->pid, 4242);
}

// A round trip through the agent's own writer and the tray's reader, so a member renamed on one
// side only fails here even though the test on fixed text still passes.
TEST(AgentStatusFile, ReadsWhatTheAgentWrites) {
  orvanta_test::TempDir dir;
  // The clock stands still at 1710400000 while the file is stamped 1710400009. The nine seconds
  // between them show that updated_unix comes from the time of writing, not from the time of the
  // events.
  orvanta::Health health([] { return 1710400000; });
  health.set_camera_url("http://127.0.0.1:8080/cam");
  health.clip_recorded();
  health.clip_accepted();
  // Two clips recorded and one accepted leave 2 - 1 = 1 waiting, which is the count expected
  // below.
  health.clip_recorded();
  health.upload_failed(orvanta::UploadFailure::tls);
  const fs::path path = dir.path() / orvanta::names::STATUS_FILE;
  ASSERT_TRUE(orvanta::write_status_file(path, orvanta::status_file_text(health.snapshot(), 1710400009, 31337, {})));
  const auto status = orvanta_tray::read_agent_status(path);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, AgentState::attention);
  EXPECT_EQ(status->problem, ProblemKind::tls_failed);
  // A TLS failure comes before any HTTP answer, so there is a problem kind but no status code.
  EXPECT_FALSE(status->status);
  EXPECT_EQ(status->camera, "http://127.0.0.1:8080/cam");
  EXPECT_EQ(status->clips_waiting, 1);
  EXPECT_TRUE(status->last_clip_sent);
  EXPECT_EQ(status->updated_unix, 1710400009);
  EXPECT_EQ(status->pid, 31337);
}

// The text written at a stop goes through the same parser as a running agent's. Only the state
// tells them apart, and the pid and time still have to be there for it to count.
TEST(AgentStatusFile, ReadsTheLastWordOfAnAgentThatStopped) {
  orvanta::Health health([] { return 1710400000; });
  health.clip_recorded();
  const auto status =
      orvanta_tray::parse_agent_status(orvanta::stopped_status_file_text(health.snapshot(), 1, 1710400009, 31337, {}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, AgentState::stopped);
  EXPECT_EQ(status->message, "Orvanta stopped; 1 clip waits in clips/");
  EXPECT_EQ(status->clips_waiting, 1);
  // The message is not empty here, yet it only reports the stop. What the tray says about an ended
  // agent depends on this difference: see STOPPED and STOPPED_WITHOUT_CAMERA in the notification
  // test.
  EXPECT_FALSE(orvanta_tray::tells_a_reason(*status));
}

// The end of a pause is kept as the text the agent wrote; shortening it for display is left to
// decide_tray_view.
TEST(AgentStatusFile, ReadsAPauseWithItsEnd) {
  const auto timed = orvanta_tray::parse_agent_status(
      R"({"state": "paused", "until": "2025-03-14 14:30:00", "message": "Paused", "pid": 1, "updated_unix": 2})");
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->state, AgentState::paused);
  EXPECT_EQ(timed->paused_until, "2025-03-14 14:30:00");
  EXPECT_FALSE(orvanta_tray::tells_a_reason(*timed)) << "a pause is no failure";
  // Neither a null end nor the missing message spoils the status: it is still a pause, only one
  // without an end.
  const auto open_ended =
      orvanta_tray::parse_agent_status(R"({"state": "paused", "until": null, "pid": 1, "updated_unix": 2})");
  ASSERT_TRUE(open_ended);
  EXPECT_FALSE(open_ended->paused_until);
}

TEST(ProblemNames, EachKindIsReadBackFromTheNameWritten) {
  // The loop counts through the enumerators, so it needs them to be consecutive, with none first
  // and unknown last. A kind added between those two is tested without a change here; one added
  // after unknown would be passed over.
  for (int kind = static_cast<int>(ProblemKind::none) + 1; kind < static_cast<int>(ProblemKind::unknown); ++kind) {
    const std::string_view name = orvanta::problem_name(static_cast<ProblemKind>(kind));
    EXPECT_FALSE(name.empty()) << kind;
    EXPECT_EQ(orvanta::problem_kind(name), static_cast<ProblemKind>(kind)) << name;
  }
  EXPECT_EQ(orvanta::problem_kind(""), ProblemKind::none);
  // A name this tray does not know still counts as a problem, so an agent newer than the tray is
  // shown as needing attention rather than as well.
  EXPECT_EQ(orvanta::problem_kind("disk_quota"), ProblemKind::unknown);
}

// A status needs a known state, a whole-number pid and a whole-number updated_unix. The cases
// break these one at a time, and also the JSON itself: empty, cut off, binary, an array in place
// of an object, and a byte that is not UTF-8.
TEST(AgentStatusFile, AnythingElseIsUnknown) {
  const std::string cases[] = {
      "",
      STATUS_TEXT.substr(0, STATUS_TEXT.size() / 2),  // half written
      "\x89PNG\r\n\x1a\n garbage",
      "[1, 2, 3]",
      R"({"state": "asleep", "pid": 1, "updated_unix": 2})",
      R"({"state": "monitoring", "pid": "1", "updated_unix": 2})",
      R"({"state": "monitoring", "pid": 1})",
      R"({"state": "monitoring", "pid": 1, "updated_unix": 2.5})",
      "{\"state\": \"monitoring\", \"message\": \"\xFF\", \"pid\": 1, \"updated_unix\": 2}",
  };
  for (const auto& text : cases) EXPECT_FALSE(orvanta_tray::parse_agent_status(text)) << text;
  // Members of the wrong kind outside the three that make a status count as missing.
  const auto odd = orvanta_tray::parse_agent_status(
      R"({"state": "monitoring", "pid": 1, "updated_unix": 2, "message": 5, "clips_waiting": "3", "status": null})");
  // The status survives, with the defaults in place of the bad members: an empty message, 0 for
  // the count written as "3", and no code.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->message, "");
  EXPECT_EQ(odd->clips_waiting, 0);
  EXPECT_FALSE(odd->status);
}

TEST(AgentStatusFile, MissingOrOversizedFileIsUnknown) {
  orvanta_test::TempDir dir;
  EXPECT_FALSE(orvanta_tray::read_agent_status(dir.path() / "orvanta_status.json"));
  // The path of the folder itself: it exists but is not a file that can be read as a status.
  EXPECT_FALSE(orvanta_tray::read_agent_status(dir.path()));
  // A valid status padded past the bound is still refused unread.
  std::string padded = STATUS_TEXT;
  // The blanks go in after the opening brace, where JSON allows any amount of white space. The
  // text stays valid, so its size is the only ground for refusing it.
  padded.insert(1, orvanta_tray::MAX_STATUS_FILE_BYTES, ' ');
  orvanta_test::write_file(dir.path() / "big.json", padded);
  EXPECT_FALSE(orvanta_tray::read_agent_status(dir.path() / "big.json"));
  // The same text without the padding is accepted, which shows that the refusal above was not
  // about its content.
  orvanta_test::write_file(dir.path() / "fits.json", STATUS_TEXT);
  EXPECT_TRUE(orvanta_tray::read_agent_status(dir.path() / "fits.json"));
}

// The decision.

AgentStatus status_of(AgentState state, ProblemKind problem = ProblemKind::none, std::string message = "",
                      std::optional<long long> code = std::nullopt, long long waiting = 0,
                      std::optional<std::string> sent = std::nullopt, std::int64_t pid = 42) {
  // The pid defaults to 42, the same as in RUNNING below, so a status belongs to the running agent
  // unless a case changes one of the two.
  AgentStatus status;
  status.state = state;
  status.problem = problem;
  status.message = std::move(message);
  status.status = code;
  status.camera = "camera 0";
  status.clips_waiting = waiting;
  status.last_clip_sent = std::move(sent);
  // Any fixed time will do: the tests of the view pass the age as an argument of its own.
  status.updated_unix = 1710409325;
  status.pid = pid;
  return status;
}

// Sent at 10:42:07 on the day the table passes as today, so the tooltip gives only 10:42.
const AgentStatus MONITORING =
    status_of(AgentState::monitoring, ProblemKind::none, "Watching camera index 0", {}, 0, "2025-03-14 10:42:07");
// The code and the count both end up in the tooltip: "clips are not sent (401), 3 waiting".
const AgentStatus REFUSED = status_of(AgentState::attention, ProblemKind::upload_refused,
                                      "The service refused the last clip: 401 invalid key", 401, 3);
const AgentStatus NO_CAMERA =
    status_of(AgentState::not_monitoring, ProblemKind::no_camera, "Cannot open camera index 0, trying again");
// A stop with no problem behind it. Its message is not used as a reason, but its 2 waiting clips
// are still mentioned when the end is notified.
const AgentStatus STOPPED =
    status_of(AgentState::stopped, ProblemKind::none, "Orvanta stopped; 2 clips wait in clips/", {}, 2);
// The same state with a problem still attached: the camera message remains the reason given when
// the process ends.
const AgentStatus STOPPED_WITHOUT_CAMERA =
    status_of(AgentState::stopped, ProblemKind::no_camera, "Cannot open camera index 0, trying again");

// Without a value the pause lasts until the user resumes, and the tooltip then names no time.
AgentStatus paused_until(std::optional<std::string> until) {
  AgentStatus status = status_of(AgentState::paused);
  status.paused_until = std::move(until);
  return status;
}

// The first four members after the name up to age are what decide_tray_view is given, the last
// three what it must answer; age is in seconds. The name becomes part of the test's name, so it
// has to be unique and made of letters and digits only.
struct ViewCase {
  const char* name;
  std::optional<AgentStatus> status;
  AgentProcessState process;
  double age;
  TrayState state;
  IconColour icon;
  std::string tooltip;
};
// A case is shown by its name in test listings, not as the bytes of its members.
void PrintTo(const ViewCase& c, std::ostream* out) { *out << c.name; }

class TrayViewFor : public ::testing::TestWithParam<ViewCase> {};

// The last argument is today's date. A time on that day is shortened to 14:30, while one on
// another day keeps its date, as in 2025-03-15 08:00.
TEST_P(TrayViewFor, ShowsTheIconAndTooltipThatAreTrue) {
  const ViewCase& c = GetParam();
  const TrayView view = orvanta_tray::decide_tray_view(c.status, c.process, c.age, "2025-03-14");
  EXPECT_EQ(view.state, c.state);
  EXPECT_EQ(view.icon, c.icon);
  EXPECT_EQ(view.tooltip, c.tooltip);
}

// The pid must equal the default in status_of. With another, the statuses would be taken for those
// of a different agent and the view would be "starting".
const AgentProcessState RUNNING{Kind::running, 42};

// The process is weighed before the file: with none running, even a good status gives "not
// running". A status with another pid (42 in the file, 43 running) counts as no status yet. Age
// decides next, with the limit included: 30 s is still monitoring, 31 s is not responding, even in
// a pause. A stopped state is the exception and stays "not running" at 31 s. A waiting count of 0
// is left out of the tooltip, and a message's first letter is lowered after the prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayViewFor,
    ::testing::Values(
        ViewCase{"NoAgent", std::nullopt, {}, 0, TrayState::not_running, IconColour::grey, "Orvanta is not running"},
        // A file left by an agent that ran before is no sign of one now.
        ViewCase{
            "FileOfAnAgentGone", MONITORING, {}, 0, TrayState::not_running, IconColour::grey, "Orvanta is not running"},
        ViewCase{"AgentEnded",
                 NO_CAMERA,
                 {Kind::ended, 42},
                 0,
                 TrayState::not_running,
                 IconColour::grey,
                 "Orvanta is not running"},
        // An agent that wrote its last word is as good as gone, even hung on its way out.
        ViewCase{"StoppedOnItsWayOut", STOPPED, RUNNING, 0, TrayState::not_running, IconColour::grey,
                 "Orvanta is not running"},
        ViewCase{"StoppedAndSlowToEnd", STOPPED_WITHOUT_CAMERA, RUNNING, 31, TrayState::not_running, IconColour::grey,
                 "Orvanta is not running"},
        ViewCase{"Starting", std::nullopt, RUNNING, 1, TrayState::starting, IconColour::amber, "Orvanta is starting"},
        ViewCase{"FileOfAnotherAgent",
                 MONITORING,
                 {Kind::running, 43},
                 1,
                 TrayState::starting,
                 IconColour::amber,
                 "Orvanta is starting"},
        ViewCase{"NeverWrote", std::nullopt, RUNNING, 31, TrayState::not_responding, IconColour::amber,
                 "Orvanta is not responding"},
        ViewCase{"Monitoring", MONITORING, RUNNING, 3, TrayState::monitoring, IconColour::green,
                 "Orvanta: watching camera 0, last clip sent 10:42"},
        ViewCase{"MonitoringAtTheLimit", MONITORING, RUNNING, 30, TrayState::monitoring, IconColour::green,
                 "Orvanta: watching camera 0, last clip sent 10:42"},
        ViewCase{"SentOnAnotherDay",
                 status_of(AgentState::monitoring, ProblemKind::none, "", {}, 0, "2025-03-13 23:59:59"), RUNNING, 0,
                 TrayState::monitoring, IconColour::green,
                 "Orvanta: watching camera 0, last clip sent 2025-03-13 23:59"},
        ViewCase{"NothingSentYet", status_of(AgentState::monitoring), RUNNING, 0, TrayState::monitoring,
                 IconColour::green, "Orvanta: watching camera 0"},
        ViewCase{"SentAtNoTime", status_of(AgentState::monitoring, ProblemKind::none, "", {}, 0, "soon"), RUNNING, 0,
                 TrayState::monitoring, IconColour::green, "Orvanta: watching camera 0"},
        ViewCase{"Hung", MONITORING, RUNNING, 31, TrayState::not_responding, IconColour::amber,
                 "Orvanta is not responding"},
        ViewCase{"Refused", REFUSED, RUNNING, 0, TrayState::attention, IconColour::amber,
                 "Orvanta: clips are not sent (401), 3 waiting"},
        ViewCase{"Unreachable",
                 status_of(AgentState::attention, ProblemKind::server_unreachable,
                           "Clips cannot be sent: the server cannot be reached"),
                 RUNNING, 0, TrayState::attention, IconColour::amber,
                 "Orvanta: clips are not sent (server cannot be reached)"},
        ViewCase{"NoFrames",
                 status_of(AgentState::attention, ProblemKind::no_frames,
                           "Camera index 0 delivers no frames; opening it again", {}, 1),
                 RUNNING, 0, TrayState::attention, IconColour::amber,
                 "Orvanta: the camera delivers no frames, 1 waiting"},
        ViewCase{"ProblemOfANewerAgent",
                 status_of(AgentState::attention, ProblemKind::unknown, "Quota reached on the clips drive"), RUNNING, 0,
                 TrayState::attention, IconColour::amber, "Orvanta: quota reached on the clips drive"},
        ViewCase{"NoCamera", NO_CAMERA, RUNNING, 0, TrayState::not_monitoring, IconColour::amber,
                 "Orvanta is not monitoring: cannot open camera index 0, trying again"},
        ViewCase{"PausedUntilToday", paused_until("2025-03-14 14:30:00"), RUNNING, 0, TrayState::paused,
                 IconColour::paused, "Orvanta: paused until 14:30"},
        ViewCase{"PausedUntilTomorrow", paused_until("2025-03-15 08:00:00"), RUNNING, 0, TrayState::paused,
                 IconColour::paused, "Orvanta: paused until 2025-03-15 08:00"},
        ViewCase{"PausedUntilResumed", paused_until(std::nullopt), RUNNING, 0, TrayState::paused, IconColour::paused,
                 "Orvanta: paused"},
        ViewCase{"PausedAndHung", paused_until(std::nullopt), RUNNING, 31, TrayState::not_responding, IconColour::amber,
                 "Orvanta is not responding"},
        ViewCase{
            "Setting",
            status_of(AgentState::not_monitoring, ProblemKind::setting, "setting 'fps' is 0, but must be 1 to 240"),
            RUNNING, 0, TrayState::not_monitoring, IconColour::amber,
            "Orvanta is not monitoring: setting 'fps' is 0, but must be 1 to 240"}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

// Counts in the unit of the limit, not in bytes: an accented e is 2 bytes but 1 unit, and a camera
// sign is 4 bytes but 2 units.
std::size_t utf16_units(const std::string& text) { return platform::utf8_to_path(text).u16string().size(); }

TEST(TrayTooltip, IsOneLineWithinWindowsLimitWhateverTheMessage) {
  // Each message is too long even without the tooltip's prefix, so each has to be cut. That is
  // what lets the loop below expect the dots without exception.
  const std::string messages[] = {
      std::string(500, 'm'),
      "Line one\nline two\r\n\tand a tab " + std::string(200, 'x'),
      // Two UTF-16 units each: none may be cut in half.
      "\xF0\x9F\x93\xB7 " + std::string(60 * 4, ' ') +
          [] {
            // 80 signs of 2 units make 160, over the limit of 127.
            std::string cameras;
            for (int i = 0; i < 80; ++i) cameras += "\xF0\x9F\x93\xB7";
            return cameras;
          }(),
      [] {
        // 130 letters make 130 units in 260 bytes. A cut that counted bytes could also split a
        // letter, which the conversion there and back below would show.
        std::string accents;
        for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";
        return accents;
      }(),
  };
  for (const auto& message : messages) {
    // The two states put prefixes of different length before the message, so the cut falls at a
    // different place in each.
    for (const AgentState state : {AgentState::attention, AgentState::not_monitoring}) {
      const TrayView view =
          orvanta_tray::decide_tray_view(status_of(state, ProblemKind::none, message), RUNNING, 0, "2025-03-14");
      EXPECT_LE(utf16_units(view.tooltip), orvanta_tray::TOOLTIP_UNITS) << view.tooltip;
      EXPECT_EQ(view.tooltip.find_first_of("\r\n\t"), std::string::npos) << view.tooltip;
      // The three dots count towards the limit checked above; they are not added on top of it.
      EXPECT_EQ(view.tooltip.substr(view.tooltip.size() - 3), "...");
      EXPECT_LE(utf16_units(view.notification_text), orvanta_tray::NOTIFICATION_TEXT_UNITS);
      // Still UTF-8 that converts whole.
      EXPECT_EQ(platform::path_to_utf8(platform::utf8_to_path(view.tooltip)), view.tooltip);
    }
  }
  // The prefix takes 9 units, which leaves 127 - 9 = 118 letters: the longest message that fits.
  const std::string exact(127 - std::string("Orvanta: ").size(), 'e');
  const TrayView fits =
      orvanta_tray::decide_tray_view(status_of(AgentState::attention, ProblemKind::none, exact), RUNNING, 0, "");
  // A text exactly at the limit is shown whole. An off-by-one in the cut would put dots here.
  EXPECT_EQ(fits.tooltip, "Orvanta: " + exact);
}

TEST(StatusAge, GrowsOnTheTraysClockAndStartsAgainWithEachRenewal) {
  // One object is carried through all the calls, and each result depends on those before it, so
  // the order of the lines matters. The arguments are the status, the process, the wall clock and
  // the monotonic clock, both in seconds.
  orvanta_tray::StatusAge age;
  AgentStatus status = MONITORING;
  status.updated_unix = 1000;
  // Until the agent writes, the age counts from its first sight.
  EXPECT_EQ(age.age(std::nullopt, RUNNING, 990, 50.0), 0.0);
  // 54 - 50 = 4 on the monotonic clock.
  EXPECT_EQ(age.age(std::nullopt, RUNNING, 994, 54.0), 4.0);
  // First sight of its status: as old as the wall clock says, not less than 0.
  EXPECT_EQ(age.age(status, RUNNING, 1003, 55.0), 3.0);
  // The 3 s found at first sight plus 65 - 55 = 10 s on the monotonic clock.
  EXPECT_EQ(age.age(status, RUNNING, 1013, 65.0), 13.0);
  // The tray's wall clock set back an hour: the age goes on by the monotonic clock.
  EXPECT_EQ(age.age(status, RUNNING, 1013 - 3600, 75.0), 23.0);
  // The new time is smaller than the one before (-2586 after 1000). A renewal is recognised by the
  // value having changed, not by its having grown.
  status.updated_unix = 1014 - 3600;
  EXPECT_EQ(age.age(status, RUNNING, 1014 - 3600, 76.0), 0.0);
  // Set forward: a renewed status is fresh all the same.
  status.updated_unix = 9000;
  // The wall clock is 81000 s ahead of the file, yet the age is 0: for an agent already seen, the
  // difference between the two is not used.
  EXPECT_EQ(age.age(status, RUNNING, 90000, 86.0), 0.0);
  // 120 - 86 = 34, counted from the renewal just above.
  EXPECT_EQ(age.age(status, RUNNING, 90000, 120.0), 34.0);
  // A file that went missing does not stop the age.
  EXPECT_EQ(age.age(std::nullopt, RUNNING, 90000, 125.0), 39.0);
  // A new agent starts from nothing, and a file from the future is fresh.
  status.pid = 43;
  // The file is 10000 s ahead of the wall clock, and that negative difference is raised to 0.
  status.updated_unix = 100000;
  EXPECT_EQ(age.age(status, {Kind::running, 43}, 90000, 200.0), 0.0);
  // With no process there is nothing to grow old: 100 s have passed on the monotonic clock and the
  // age is still 0.
  EXPECT_EQ(age.age(status, {Kind::none, 0}, 90000, 300.0), 0.0);
}

// The decider remembers which problems it has told of and forgets them after 600 s without
// trouble, or when another agent takes over. The steps are one continuous story, so a step put in
// between changes what the later ones expect.
TEST(TrayNotification, TellsOfEachNewProblemOnce) {
  orvanta_tray::NotificationDecider decider(std::chrono::seconds(600));
  const auto view = [](const std::optional<AgentStatus>& status, AgentProcessState process = RUNNING, double age = 0) {
    return orvanta_tray::decide_tray_view(status, process, age, "2025-03-14");
  };
  // The same kind of problem as REFUSED but with code 500 in place of 401. It is told of
  // separately, so the code is part of what makes a problem new.
  const AgentStatus refused_500 =
      status_of(AgentState::attention, ProblemKind::upload_refused, "The service refused the last clip: 500", 500, 4);
  // (view, time, expected title or empty for none)
  const std::vector<std::tuple<TrayView, double, std::string>> steps = {
      {view(std::nullopt), 0, ""},
      {view(MONITORING), 1, ""},
      {view(REFUSED), 2, "Orvanta needs attention"},
      {view(REFUSED), 3, ""},
      {view(MONITORING), 4, ""},
      {view(REFUSED), 5, ""},  // back again soon after: told already
      {view(refused_500), 6, "Orvanta needs attention"},
      {view(NO_CAMERA), 7, "Orvanta is not monitoring"},
      {view(REFUSED), 8, ""},  // back and forth between problems told of
      {view(MONITORING, RUNNING, 31), 9, "Orvanta is not responding"},
      {view(MONITORING), 10, ""},
      {view(MONITORING), 700, ""},  // well for ten minutes: problems forgotten
      {view(REFUSED), 701, "Orvanta needs attention"},
      // A pause is the user's choice: told only when monitoring starts again.
      {view(paused_until("2025-03-14 14:30:00")), 701.5, ""},
      {view(paused_until(std::nullopt)), 701.6, ""},
      {view(MONITORING), 701.7, "Orvanta is monitoring again"},
      {view(MONITORING), 701.8, ""},
      {view(paused_until(std::nullopt)), 701.9, ""},
      {view(NO_CAMERA, {Kind::ended, 42}), 702, "Orvanta stopped"},
      {view(NO_CAMERA, {Kind::ended, 42}), 703, ""},
      {view(std::nullopt, {}), 704, ""},
      // A new agent's problems are new.
      {view(status_of(AgentState::attention, ProblemKind::upload_refused, "The service refused the last clip: 401", 401,
                      3, {}, 43),
            {Kind::running, 43}),
       705, "Orvanta needs attention"},
  };
  // Two spans show the limit at work: the good second from 4 to 5 is too short to forget the
  // refusal, while 10 to 700 is 690 s, more than 600, so the same refusal is told again at 701.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [shown, now, title] = steps[i];
    // next() changes the decider's memory, so it is called exactly once for each step.
    const auto notification = decider.next(shown, now);
    EXPECT_EQ(notification ? notification->title : "", title) << "step " << i;
  }
}

// Checks the texts of the view directly, without a decider, so nothing is held back here for
// having been told before.
TEST(TrayNotification, SaysWhatHappened) {
  struct Case {
    TrayView view;
    std::string title;
    std::string text;
  };
  // The text is the status's message closed with a full stop, then the number of waiting clips if
  // there are any. For an ended agent the message is used only if it gives a reason and the pid
  // matches: the process with pid 7 gets the general sentence, since NO_CAMERA came from 42. In
  // the last case the 30 s is the limit, not the age of 40.
  const Case cases[] = {
      {orvanta_tray::decide_tray_view(REFUSED, RUNNING, 0, ""), "Orvanta needs attention",
       "The service refused the last clip: 401 invalid key. 3 clips wait to be sent."},
      {orvanta_tray::decide_tray_view(NO_CAMERA, RUNNING, 0, ""), "Orvanta is not monitoring",
       "Cannot open camera index 0, trying again."},
      {orvanta_tray::decide_tray_view(NO_CAMERA, {Kind::ended, 42}, 0, ""), "Orvanta stopped",
       "Cannot open camera index 0, trying again."},
      {orvanta_tray::decide_tray_view(NO_CAMERA, {Kind::ended, 7}, 0, ""), "Orvanta stopped",
       "The Orvanta agent ended by itself."},
      {orvanta_tray::decide_tray_view(STOPPED, {Kind::ended, 42}, 0, ""), "Orvanta stopped",
       "The Orvanta agent ended by itself. 2 clips wait to be sent."},
      {orvanta_tray::decide_tray_view(STOPPED_WITHOUT_CAMERA, {Kind::ended, 42}, 0, ""), "Orvanta stopped",
       "Cannot open camera index 0, trying again."},
      {orvanta_tray::decide_tray_view(std::nullopt, RUNNING, 40, ""), "Orvanta is not responding",
       "The agent has not renewed its status for 30 s; it may hang."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.view.notification_title, c.title);
    EXPECT_EQ(c.view.notification_text, c.text);
  }
}

// Compares the paused image pixel by pixel with the green one, which serves as the pattern for the
// ring and the clear corners. A change to the green icon's disc colour has to be made in
// green_disc as well, or the disc would be taken for ring.
TEST(PausedIcon, IsGreyBlueWithTwoBarsAndDiffersFromTheOthersInShape) {
  const auto green = orvanta_tray::create_icon_image(true);
  const auto paused = orvanta_tray::create_paused_icon_image();
  // The loops read both images at the same offsets, so a smaller paused image would be read past
  // its end.
  ASSERT_EQ(paused.rgba.size(), green.rgba.size());
  using Pixel = std::tuple<int, int, int, int>;
  const Pixel clear{0, 0, 0, 0}, white{255, 255, 255, 255}, green_disc{0, 200, 0, 255};
  const Pixel grey_blue{100, 128, 165, 255};
  const auto at = [&](const orvanta_tray::IconImage& image, int x, int y) {
    // Rows of 64 pixels from the top, four bytes to a pixel: (26, 32) begins at (32 * 64 + 26) * 4
    // = 8296.
    const std::size_t i = static_cast<std::size_t>(y * 64 + x) * 4;
    return Pixel{image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
  };
  int bar_pixels = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const Pixel p = at(paused, x, y), g = at(green, x, y);
      EXPECT_TRUE(p == clear || p == white || p == grey_blue) << x << "," << y;
      // Wherever the green icon is not disc, the paused one must equal it. This also keeps the
      // ring's white pixels out of the count of bar pixels.
      if (g != green_disc) {
        EXPECT_EQ(p, g) << "the ring and the clear pixels stay, at " << x << "," << y;
      } else if (p == white) {
        ++bar_pixels;
      }
      // The mirror of column x is 63 - x, so the bar through column 26 has its twin through column
      // 37.
      EXPECT_EQ(p, at(paused, 63 - x, y)) << "symmetric, at " << x << "," << y;
    }
  }
  // Two bars, 6 pixels wide and 20 high: 240 white pixels inside the disc.
  EXPECT_EQ(bar_pixels, 2 * 6 * 20);
  // Two bars, upright, with the disc between them and around them.
  EXPECT_EQ(at(paused, 26, 32), white);
  EXPECT_EQ(at(paused, 37, 32), white);
  EXPECT_EQ(at(paused, 32, 32), grey_blue);
  // Rows 20 and 43 lie just outside the bar's two ends, so it cannot reach the edge of the disc.
  EXPECT_EQ(at(paused, 26, 20), grey_blue);
  EXPECT_EQ(at(paused, 26, 43), grey_blue);
  EXPECT_EQ(orvanta_tray::icon_image_for_colour(IconColour::paused).rgba, paused.rgba);
}

// Shape matters beside colour, so that a user who cannot tell amber from green still sees a
// difference. As for the paused icon, the green image is the pattern for what must not change.
TEST(AttentionIcon, IsAmberAndDiffersFromTheGreenOneInShape) {
  const auto green = orvanta_tray::create_icon_image(true);
  const auto amber = orvanta_tray::create_attention_icon_image();
  // The size is settled before any pixel is read, because the offsets computed below assume 64
  // columns.
  ASSERT_EQ(amber.width, 64);
  ASSERT_EQ(amber.height, 64);
  ASSERT_EQ(amber.rgba.size(), green.rgba.size());
  using Pixel = std::tuple<int, int, int, int>;
  const Pixel clear{0, 0, 0, 0}, white{255, 255, 255, 255}, green_disc{0, 200, 0, 255};
  const Pixel amber_disc{255, 176, 0, 255}, mark{40, 40, 40, 255};
  int marked = 0;
  // Steps over whole pixels of four bytes. Both images are read at the same offset, so the same
  // position is compared.
  for (std::size_t at = 0; at < amber.rgba.size(); at += 4) {
    const Pixel a{amber.rgba[at], amber.rgba[at + 1], amber.rgba[at + 2], amber.rgba[at + 3]};
    const Pixel g{green.rgba[at], green.rgba[at + 1], green.rgba[at + 2], green.rgba[at + 3]};
    EXPECT_TRUE(a == clear || a == white || a == amber_disc || a == mark);
    // The ring and the clear pixels stay; only the disc's pixels change.
    if (g != green_disc) {
      EXPECT_EQ(a, g);
    }
    // Recolouring maps the disc to one colour; the mark is a shape within it.
    if (g == green_disc && a == mark) ++marked;
  }
  // A lower bound only, so the mark may be redrawn a little; the single points below hold its
  // form.
  EXPECT_GT(marked, 60);
  // The mark is an exclamation mark: a bar and a dot, apart, on the middle column.
  const auto at = [&](int x, int y) {
    const std::size_t i = static_cast<std::size_t>(y * 64 + x) * 4;
    return Pixel{amber.rgba[i], amber.rgba[i + 1], amber.rgba[i + 2], amber.rgba[i + 3]};
  };
  EXPECT_EQ(at(32, 25), mark);
  // The gap: row 38 is disc again between the bar, seen at row 25, and the dot, seen at row 42.
  EXPECT_EQ(at(32, 38), amber_disc);
  EXPECT_EQ(at(32, 42), mark);
  // Eight columns to the left of the bar there is only disc, so the mark is narrow.
  EXPECT_EQ(at(24, 32), amber_disc);
  // The lookup by colour must give the very images of the drawing functions; grey is the plain
  // icon drawn with false.
  EXPECT_EQ(orvanta_tray::icon_image_for_colour(IconColour::grey).rgba, orvanta_tray::create_icon_image(false).rgba);
  EXPECT_EQ(orvanta_tray::icon_image_for_colour(IconColour::green).rgba, green.rgba);
  EXPECT_EQ(orvanta_tray::icon_image_for_colour(IconColour::amber).rgba, amber.rgba);
}

}  // namespace
