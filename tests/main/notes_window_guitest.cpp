// The notes window and its page in the real web shell (application and shell set up by the gui
// tests' shared environment in web_guitest.cpp), and one whole session started from a
// service page on a real PulseAudio server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "build_config.h"
#include "fake_service/fake_service.h"
#include "gui_wait.h"
#include "main/bridge.h"
#include "main/main_window.h"
#include "main/notes_window.h"
#include "main/tray.h"
#include "main/wiring.h"
#include "helper/helper_state.h"
#include "main/qt_services.h"
#include "main/startup.h"
#include "main/web_window.h"
#include "notes/commands.h"
#include "notes/linux/pulse_source.h"
#include "notes/start.h"
#include "notes/status.h"
#include "notes/transcriber_files.h"
#include "notes/session_fakes.h"
#include "support/sound.h"

namespace kf::shell {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the element's text as the page holds it at this moment; the tests compare it with exact
// strings, so spaces and punctuation in the page's text count.
std::string text_of(QWebEnginePage* page, const char* id) {
    return run_js(page, QString("document.getElementById('%1').textContent").arg(id)).toStdString();
}
// The status line is amber exactly when it carries the class err; String() turns the boolean into
// the text "true" or "false" that the comparison reads.
bool meta_is_amber(QWebEnginePage* page) {
    return run_js(page, "String(document.getElementById('meta').classList.contains('err'))") == "true";
}
// True while the Stop button cannot be pressed; the page sets this itself once Stop is clicked,
// and the tests read it to check that a second stop is never sent.
bool stop_disabled(QWebEnginePage* page) {
    return run_js(page, "String(document.getElementById('stop').disabled)") == "true";
}

// Waits until the page has drawn a frame since this call: what a screenshot then shows is what
// the page holds now.
bool frame_drawn(QWebEnginePage* page) {
    // Clears the flag first, so a flag left by an earlier call cannot answer. The outer callback
    // runs before the next frame is painted and the inner one before the frame after it, so the
    // flag turns true only once a whole frame has been painted since this call.
    run_js(page,
           "window.__drawn = false; requestAnimationFrame(function () {"
           " requestAnimationFrame(function () { window.__drawn = true; }); })");
    // Gives up after 10000 ms and answers false; the callers assert on it before grabbing the
    // window.
    return wait_until([&] { return run_js(page, "String(window.__drawn)") == "true"; }, 10000);
}

// The page's own timer asks for the status once a second: waiting for `n` more of its polls
// lets that much of the page's time pass, however slow the machine is.
bool polls_pass(const std::atomic<int>& polls, int n) {
    // Counts only the polls made after this call, so polls from earlier steps cannot satisfy the
    // wait.
    const int from = polls.load();
    // The limit grows with n: n = 2 allows 19000 ms and n = 4 allows 23000 ms, so a slow machine
    // that is still polling does not fail on time alone.
    return wait_until([&] { return polls.load() >= from + n; }, 15000 + 2000 * n);
}

// A person's click on the element: the window manager gives the window the focus, then the
// press and release reach the web view.
void click(WebWindow* w, const char* id) {
    // The click is sent even if the window never becomes active within the 3000 ms wait; the wait
    // only gives the window manager time to act.
    w->activateWindow();
    wait_until([&] { return QApplication::activeWindow() == w; }, 3000);
    // Asks the page for the centre of the element's box in viewport pixels, rounded, as the text
    // "x,y".
    const QStringList xy = run_js(w->page(),
                                  QString("var r = document.getElementById('%1').getBoundingClientRect();"
                                          " Math.round(r.left + r.width / 2) + ',' + Math.round(r.top + r.height / 2)")
                                      .arg(id))
                               .split(',');
    // If the script returns no usable text, value() yields empty strings and toInt() turns them
    // into 0, so the press lands at the view's top left corner.
    const QPointF at(xy.value(0).toInt(), xy.value(1).toInt());
    // Input goes to the view's focus proxy when it has one, the widget that takes input for the
    // page, and to the view itself otherwise.
    QWidget* target = w->view()->focusProxy() ? w->view()->focusProxy() : w->view();
    // The press carries LeftButton as both the button and the held buttons. The release reports
    // NoButton as held, because no button is down once it has been let go.
    QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // sendEvent delivers both events at once and in order, so the page sees one press followed by
    // one release.
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
}

// Calls a command from the page and answers {"ok":..,"v":..}.
json invoke_from(QWebEnginePage* page, const std::string& command, const std::string& args_js) {
    // Clears window.__r first, so a result left by an earlier call is never read. Both a resolved
    // and a rejected promise write a JSON string with an ok flag. json(command).dump() turns the
    // command name into a quoted, escaped script string, while args_js is pasted into the script
    // as it is.
    run_js(page,
           QString::fromStdString("window.__r = undefined; kelpford.invoke(" + json(command).dump() + ", " + args_js +
                                  ").then(function (v) { window.__r = JSON.stringify({ok: true, v: v}); },"
                                  " function (e) { window.__r = JSON.stringify({ok: false, v: e}); });"));
    QString out;
    // Waits up to 60000 ms for the promise to settle; commands that record or stop can take that
    // long.
    wait_until(
        [&] {
            out = run_js(page, "window.__r === undefined ? '' : window.__r");
            return !out.isEmpty();
        },
        60000);
    // If nothing came back in time the answer is a null json. Otherwise it is the object written
    // by JSON.stringify, for example {"ok":false,"v":"..."} for a refused command.
    return out.isEmpty() ? json() : json::parse(out.toStdString());
}

// The notes tests keep this static, next to a static App, so that the tray lambdas installed by
// wire, which capture this, stay valid for as long as the App can call them.
struct NotesShell {
    notes::testing::TempDir dir;
    std::shared_ptr<notes::testing::FakeDialogs> dialogs = std::make_shared<notes::testing::FakeDialogs>();
    // Entries have the form "id:text" or "tooltip:text", and the tests compare the whole list, so
    // both the order and the count matter.
    std::vector<std::string> tray;  // what the tray was told, in order

    // The shell's seams as the main window and the tray fill them in the program.
    void wire(App& app) {
        // The two optional flags are ignored; only the item's id and text are recorded.
        app.set_tray_item = [this](const std::string& id, const std::string& text, std::optional<bool>,
                                   std::optional<bool>) { tray.push_back(id + ":" + text); };
        app.set_tray_tooltip = [this](const std::string& text) { tray.push_back("tooltip:" + text); };
        install_notes_window(app);
        // A window left by an earlier test in this process belongs to that test's program.
        if (WebWindow* left = find_web_window("notes")) {
            delete left;
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

// Builds the status object that the notes page polls for. Its default consent line is the text the
// page tests expect to see in the consent box.
json status_with(json recording, json last = nullptr, std::string consent = "Paste this line.") {
    return json{{"available", true}, {"consent_line", consent}, {"recording", recording}, {"last", last}};
}
// A recording as the status reports it. A null error means no problem; stopping and transcribing
// change the page's sentence. For example, rec(3725, ...) is shown as 1:02:05.
json rec(std::uint64_t seconds, bool system, bool mic, std::uint64_t words = 0, bool transcribing = false,
         bool stopping = false, json error = nullptr) {
    return json{{"seconds", seconds},           {"system", system},     {"mic", mic},    {"words", words},
                {"transcribing", transcribing}, {"stopping", stopping}, {"error", error}};
}

// Answers true only when the probe fails with a message that begins with "Couldn't reach the sound
// system". Any other failure, or a working probe, counts as a server being present.
bool no_sound_server() {
    notes::PulseCaptureBackend probe;
    auto probed = probe.default_config(notes::CaptureSource::System);
    // rfind(prefix, 0) == 0 is a prefix test: it can only match at position 0.
    return !probed && probed.error().rfind("Couldn't reach the sound system", 0) == 0;
}

// The transcriber, installed: a stand-in that prints `line` for the computer's sound.
void install_transcriber(const fs::path& data_dir, const std::string& line) {
    // The transcriber's folder under data_dir. The files written below are the program script
    // copied from the fixtures, a model file, the ready marker with its expected content, and
    // out-s.txt holding line.
    const fs::path wdir = *notes::whisper_dir(std::optional<fs::path>(data_dir));
    fs::create_directories(wdir);
    fs::copy_file(fs::path(KF_FIXTURES_DIR) / "notes" / "fake-whisper-cli.sh", wdir / notes::kTranscriberProgram);
    // owner_all gives the owner read, write and execute permission, so the copied script can be
    // run.
    fs::permissions(wdir / notes::kTranscriberProgram, fs::perms::owner_all);
    std::ofstream(wdir / notes::kTranscriberModel) << "model";
    std::ofstream(notes::transcriber_ready_marker_path(wdir)) << notes::transcriber_ready_marker_content();
    std::ofstream(wdir / "out-s.txt") << line << "\n";
}

TEST(NotesWindow, PositionNearTheTopRightOfThePrimaryScreen) {
    struct Case {
        int width;
        QPoint at;
    };
    // The x coordinate is width - 400, held at 0: a 1920-pixel screen gives 1520, and 320 - 400 is
    // negative, so 320 gives 0. The y coordinate is 24 in every case.
    for (const Case& c : {Case{1600, {1200, 24}}, Case{1920, {1520, 24}}, Case{400, {0, 24}}, Case{320, {0, 24}}})
        EXPECT_EQ(notes_window_position(c.width), c.at) << c.width;
}

TEST(NotesWindow, SmallOnTopUnfocusedAndKeptWhileRecording) {
    // Static, like the shell, because the lambdas stored in app capture the shell and must stay
    // valid after the test returns.
    static App app;
    static NotesShell shell;
    app.notes = std::make_shared<notes::Notes>(notes::make_notes_http_client(), "http://127.0.0.1:9", shell.dir.path);
    shell.wire(app);

    // The person is typing in another window when notes start.
    QWidget meeting;
    // Parented to meeting, so the field is deleted together with it at the end of the test.
    auto* field = new QLineEdit(&meeting);
    meeting.show();
    meeting.activateWindow();
    field->setFocus();
    // Focus is settled first, so the later checks show that opening the notes window did not take
    // it away.
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == field; }, 5000));

    app.windows.open("notes");
    WebWindow* w = find_web_window("notes");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_until(
        [&] { return w->page()->url().toString() == "kelpford-app://local/notes.html" && !w->page()->isLoading(); }));
    // The result of this wait is not asserted; the expectations that follow report which value is
    // wrong.
    wait_until([&] { return w->windowTitle() == "AI notes on - Kelpford" && w->size() == QSize(380, 236); }, 5000);
    EXPECT_EQ(w->windowTitle(), "AI notes on - Kelpford");
    EXPECT_EQ(w->size(), QSize(380, 236));
    // The minimum size and the maximum size both equal the size, so the window cannot be resized.
    EXPECT_EQ(w->minimumSize(), QSize(380, 236));
    EXPECT_EQ(w->maximumSize(), QSize(380, 236));
    const Qt::WindowFlags f = w->windowFlags();
    EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(f & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
    const int screen_width = QGuiApplication::primaryScreen()->geometry().width();
    // The same rule as notes_window_position: the screen width minus 400, never below 0, and 24
    // from the top.
    EXPECT_EQ(w->pos(), QPoint(std::max(0, screen_width - 400), 24));
    // Neither the window nor its page took the keyboard.
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(QApplication::activeWindow(), &meeting);
    // document.hasFocus() shows that the page inside the window did not take the focus either, not
    // only its widget.
    EXPECT_EQ(run_js(w->page(), "String(document.hasFocus())"), "false");

    // A second open shows the same window.
    app.windows.open("notes");
    EXPECT_EQ(find_web_window("notes"), w);

    // Nothing but the program's own pages loads in it.
    std::optional<bool> loaded;
    // Used as the connection's context object: when listening is destroyed at the end of the test,
    // the connection goes with it, so a later loadFinished cannot write to the dead local loaded.
    QObject listening;  // ends the connection with this scope
    QObject::connect(w->page(), &QWebEnginePage::loadFinished, &listening, [&](bool ok) { loaded = ok; });
    // A navigation to an outside site must finish with ok false and leave the page on notes.html.
    w->page()->setUrl(QUrl("https://example.com/"));
    ASSERT_TRUE(wait_until([&] { return loaded.has_value(); }, 10000)) << "the navigation was neither made nor refused";
    EXPECT_EQ(loaded, std::optional<bool>(false));
    EXPECT_EQ(w->page()->url().toString(), "kelpford-app://local/notes.html");

    // The page may call its two commands and nothing else.
    app.bodies.notes_status = [&] { return notes::notes_status(*app.notes, app.services); };
    app.bodies.notes_stop = [&] { return notes::notes_stop(*app.notes, app.services); };
    app.bodies.notes_setup = [] { return Result<json>(json("setup ran")); };
    app.bodies.notes_start = [](std::uint64_t, const std::string&, const std::string&) {
        return Result<json>(json("start ran"));
    };
    app.bodies.helper_state = [] { return Result<json>(json("helper ran")); };
    EXPECT_EQ(invoke_from(w->page(), "notes_status", "{}")["v"]["available"], true);
    EXPECT_EQ(invoke_from(w->page(), "notes_stop", "{}")["ok"], true);
    // Each refused command is called with the same arguments and must fail with the exact message
    // that names the command and the window.
    for (const char* refused :
         {"notes_setup", "notes_start", "helper_state", "plugin:notification|notify", "plugin:opener|open_url"}) {
        // The arguments are filled in so that a refusal cannot come from missing parameters.
        const json r = invoke_from(w->page(), refused, "{meetingId: 5, token: 'x', title: 'y'}");
        EXPECT_EQ(r["ok"], false) << refused;
        EXPECT_EQ(r["v"], std::string(refused) + " not allowed on window \"notes\" for this page") << refused;
    }

    // A person's close is refused while a recording exists; afterwards it closes.
    {
        // The recording is set under the notes mutex, as the commands read it under that lock.
        std::lock_guard<std::mutex> l(app.notes->mu);
        app.notes->recording = notes::Recording{"Standup", std::chrono::steady_clock::now(),
                                                std::make_shared<notes::StopFlag>(false),
                                                std::make_shared<notes::RecordingStats>(), 5};
    }
    // A person's close while a recording exists. The deferred deletions are run right away, so the
    // window still being found proves that the close was refused and not merely postponed.
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(find_web_window("notes"), w);
    EXPECT_TRUE(w->isVisible());
    {
        std::lock_guard<std::mutex> l(app.notes->mu);
        app.notes->recording.reset();
    }
    // The QPointer turns null when the window is deleted, which the raw pointer w could not show.
    QPointer<WebWindow> old = w;
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(find_web_window("notes"), nullptr);

    // The program's own close (the session's end) goes through app.windows.close.
    app.windows.open("notes");
    ASSERT_NE(find_web_window("notes"), nullptr);
    // The program's own close works without the recording being cleared first.
    app.windows.close("notes");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(find_web_window("notes"), nullptr);
}

// At a log-out the session manager sends the program a quit request; Qt would first ask every
// window to close, and the notes window refuses while it records. The request ends the program
// all the same, the way the tray's Quit does (the program's end then stops the notes).
TEST(NotesWindow, ALogOutsQuitRequestEndsTheProgramWhileNotesRecord) {
    static App app;
    static NotesShell shell;
    app.notes = std::make_shared<notes::Notes>(notes::make_notes_http_client(), "http://127.0.0.1:9", shell.dir.path);
    // The notes recording is set before the window opens, so the window would refuse a close
    // request.
    shell.wire(app);
    {
        std::lock_guard<std::mutex> l(app.notes->mu);
        app.notes->recording = notes::Recording{"Standup", std::chrono::steady_clock::now(),
                                                std::make_shared<notes::StopFlag>(false),
                                                std::make_shared<notes::RecordingStats>(), 5};
    }
    app.windows.open("notes");
    WebWindow* w = find_web_window("notes");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(wait_until([&] { return w->isVisible(); }));

    int ends = 0;
    // The filter calls the lambda when the application receives a quit request; ends counts how
    // many times it did.
    QObject* filter = end_on_quit_request(*QCoreApplication::instance(), [&] { ++ends; });
    // As the session manager's "die" message arrives: sent to the application at once.
    QEvent quit(QEvent::Quit);
    // sendEvent delivers the Quit event directly to the application object, the way the test says
    // a session manager's request arrives.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    // Deleting the filter object also removes it from the application, so later tests' Quit events
    // do not reach it.
    delete filter;
    // Exactly one end per request.
    EXPECT_EQ(ends, 1);
    // It never went through the windows: the notes window was not asked and is still there.
    EXPECT_EQ(find_web_window("notes"), w);
    EXPECT_TRUE(w->isVisible());
    {
        std::lock_guard<std::mutex> l(app.notes->mu);
        app.notes->recording.reset();
    }
    // The recording is cleared first, so the program's own close also removes the window.
    app.windows.close("notes");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The confirmation is the platform's own question box: the meeting's title, which a page
// chose, is shown as text (never as markup that could hide the rest or add a link), and only
// "Start notes" starts.
TEST(NotesConfirmation, TheRealQuestionShowsTheTitleAsTextAndOnlyStartNotesSaysYes) {
    auto runtime = std::make_shared<Runtime>();
    install_main_poster(*runtime);
    platform::Services services;
    services.runtime = runtime;
    // The Qt dialogs, so the question below is a real QMessageBox that a person would see.
    services.dialogs = make_qt_dialogs(runtime);

    enum class Answer { StartNotes, Cancel, Escape, CloseBox };
    struct Case {
        const char* name;
        std::string title;
        Answer answer;
        bool started;
        std::string first_line;
    };
    // Titles go through clean_meeting_title first: "\t\n" becomes an empty title, which gives the
    // quotes around nothing in the last case.
    const Case cases[] = {
        {"start notes", "Weekly sync", Answer::StartNotes, true, "Start AI notes for \"Weekly sync\"?"},
        {"cancel", "Weekly sync", Answer::Cancel, false, "Start AI notes for \"Weekly sync\"?"},
        {"escape", "Weekly sync", Answer::Escape, false, "Start AI notes for \"Weekly sync\"?"},
        {"the box closed", "Weekly sync", Answer::CloseBox, false, "Start AI notes for \"Weekly sync\"?"},
        {"markup that would hide the rest", "<b>Standup</b><!--", Answer::StartNotes, true,
         "Start AI notes for \"<b>Standup</b><!--\"?"},
        {"a link", "<a href=\"https://example.com/\">click</a>", Answer::Cancel, false,
         "Start AI notes for \"<a href=\"https://example.com/\">click</a>\"?"},
        {"only control characters", "\t\n", Answer::Cancel, false, "Start AI notes for \"\"?"},
    };
    for (const auto& c : cases) {
        const std::string title = notes::clean_meeting_title(c.title);
        // What the box showed at the moment the finder found it, filled in once per case.
        struct Seen {
            QString window_title, text, label_text;
            Qt::TextFormat format = Qt::AutoText, label_format = Qt::AutoText;
            QStringList buttons;
            QString default_button;
            bool modal = false;
        };
        Seen seen;
        bool answered = false;
        // The box runs its own event loop on the main thread; the timer finds it there.
        QTimer finder;
        finder.setInterval(20);
        QObject::connect(&finder, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || answered || !box->isVisible()) return;
            answered = true;
            seen.window_title = box->windowTitle();
            seen.text = box->text();
            seen.format = box->textFormat();
            seen.modal = box->isModal();
            // The label inside the box is checked too, because the text actually drawn is the
            // label's text, and its format must also be plain text.
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                seen.label_text = label->text();
                seen.label_format = label->textFormat();
            }
            for (QAbstractButton* b : box->buttons()) seen.buttons << b->text();
            // The question as a person sees it, for people to look at.
            if (c.answer == Answer::StartNotes && c.title != "Weekly sync")
                box->grab().save(QStringLiteral(KF_BINARY_DIR "/notes-confirmation.png"));
            // The default button is read before any click or key, while the box is still as it was
            // shown.
            if (box->defaultButton()) seen.default_button = box->defaultButton()->text();
            // Picks the button to click: "Start notes" for the StartNotes answer and "Cancel"
            // otherwise. The Escape and CloseBox answers do not use it.
            QAbstractButton* pick = nullptr;
            for (QAbstractButton* b : box->buttons())
                if (b->text() == (c.answer == Answer::StartNotes ? "Start notes" : "Cancel")) pick = b;
            switch (c.answer) {
                case Answer::StartNotes:
                case Answer::Cancel:
                    if (pick) pick->click();
                    break;
                case Answer::Escape: {
                    // Only a key press is sent; the box reacts to Escape on the press.
                    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                    QApplication::sendEvent(box, &esc);
                    break;
                }
                case Answer::CloseBox: box->close(); break;
            }
        });
        finder.start();
        // The confirmation answers through a future; it is polled with a zero wait for up to 10000
        // ms.
        std::future<bool> answer = notes::start_notes_confirmation(services, title);
        ASSERT_TRUE(wait_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 10000)) << c.name;
        finder.stop();
        EXPECT_EQ(answer.get(), c.started) << c.name;
        ASSERT_TRUE(answered) << c.name;
        const QString question = QString::fromStdString(notes::start_notes_question(title));
        EXPECT_EQ(seen.window_title, "Kelpford - AI notes") << c.name;
        EXPECT_EQ(seen.text, question) << c.name;
        EXPECT_EQ(seen.text.split('\n').value(0).toStdString(), c.first_line) << c.name;
        EXPECT_EQ(seen.format, Qt::PlainText) << c.name;
        EXPECT_EQ(seen.label_text, question) << c.name;
        EXPECT_EQ(seen.label_format, Qt::PlainText) << c.name;
        EXPECT_TRUE(seen.modal) << c.name;
        // Sorted, so the order in which the platform style lays out the buttons does not matter.
        QStringList buttons = seen.buttons;
        buttons.sort();
        EXPECT_EQ(buttons, (QStringList{"Cancel", "Start notes"})) << c.name;
        EXPECT_EQ(seen.default_button, "Cancel") << c.name;
    }
    // Shuts down the runtime that this test created.
    runtime->shutdown();
}

// The page's texts for the statuses it is answered, in order; the status comes from the
// command body the test scripts.
TEST(NotesPage, ShowsEachStatusAsThePersonShouldReadIt) {
    static App app;
    static NotesShell shell;
    shell.wire(app);
    // The first polls fail, to show that the page keeps polling after an error.
    static Result<json> answer = fail("not yet");
    // Counts stop calls. The page is never clicked in this test, so the counter is not checked.
    static std::atomic<int> stops{0};
    static std::atomic<int> polls{0};
    app.bodies.notes_status = [] {
        ++polls;
        return answer;
    };
    app.bodies.notes_stop = [] {
        ++stops;
        return answer;
    };

    app.windows.open("notes");
    WebWindow* w = find_web_window("notes");
    ASSERT_NE(w, nullptr);
    QWebEnginePage* page = w->page();
    ASSERT_TRUE(wait_until([&] { return !w->channel()->current_document().isEmpty() && !page->isLoading(); }));
    // Two polls have been answered with the failure, and the page's texts must still be the ones
    // it starts with.
    ASSERT_TRUE(polls_pass(polls, 2));  // the first poll failed and the page went on

    // Before any answer.
    EXPECT_EQ(text_of(page, "time"), "0:00");
    EXPECT_EQ(text_of(page, "meta"), "Listening to this computer's sound and your microphone.");
    EXPECT_EQ(text_of(page, "consent"), "");
    EXPECT_FALSE(stop_disabled(page));
    EXPECT_EQ(text_of(page, "copy"), "Copy notice for chat");

    struct Case {
        const char* name;
        json status;
        std::string time, meta;
        bool amber;
    };
    const std::string listening_both =
        "Listening (computer sound, microphone). 0 words so far. Audio stays on this PC.";
    // The time shows m:ss below an hour and h:mm:ss from an hour: 65 s is 1:05, and 3725 s is 3600
    // + 120 + 5, which is 1:02:05. The word count is not changed for one word ("1 words"). An
    // error replaces the sentence and turns it amber, and stopping replaces both.
    const Case cases[] = {
        {"zero", status_with(rec(0, true, true)), "0:00", listening_both, false},
        {"59 s", status_with(rec(59, true, true)), "0:59", listening_both, false},
        {"an hour", status_with(rec(3600, true, true)), "1:00:00", listening_both, false},
        {"65 s", status_with(rec(65, true, true)), "1:05", listening_both, false},
        {"3725 s", status_with(rec(3725, true, true)), "1:02:05", listening_both, false},
        {"mic only, transcribing", status_with(rec(70, false, true, 12, true)), "1:10",
         "Listening (no computer sound, microphone). 12 words so far, transcribing... Audio stays on this PC.", false},
        {"sound only", status_with(rec(71, true, false, 3)), "1:11",
         "Listening (computer sound, no microphone). 3 words so far. Audio stays on this PC.", false},
        {"neither", status_with(rec(72, false, false, 1)), "1:12",
         "Listening (no computer sound, no microphone). 1 words so far. Audio stays on this PC.", false},
        {"error", status_with(rec(73, true, true, 5, false, false, "Upload failed; retrying.")), "1:13",
         "Upload failed; retrying.", true},
        {"error cleared", status_with(rec(74, true, true, 5)), "1:14",
         "Listening (computer sound, microphone). 5 words so far. Audio stays on this PC.", false},
        {"an error that looks like markup",
         status_with(rec(73, true, true, 5, false, false, "<img src=x onerror=\"document.title='owned'\">Failed")),
         "1:13", "<img src=x onerror=\"document.title='owned'\">Failed", true},
        {"stopping wins over error", status_with(rec(75, true, true, 5, false, true, "Upload failed; retrying.")),
         "1:15", "Stopping: sending the last words...", false},
        // Without a recording the time and the colour stay as they were.
        {"ended with a message", status_with(nullptr, json{{"message", "Notes saved."}, {"ok", true}}), "1:15",
         "Notes saved.", false},
        {"an end message that looks like markup", status_with(nullptr, json{{"message", "<b>Saved</b>"}, {"ok", true}}),
         "1:15", "<b>Saved</b>", false},
        {"off", status_with(nullptr, nullptr), "1:15", "Notes are off.", false},
    };
    for (const auto& c : cases) {
        // The body returns the new answer at the page's next poll; both texts must match within
        // 5000 ms.
        answer = Result<json>(c.status);
        ASSERT_TRUE(
            wait_until([&] { return text_of(page, "meta") == c.meta && text_of(page, "time") == c.time; }, 5000))
            << c.name << ": " << text_of(page, "time") << " / " << text_of(page, "meta");
        EXPECT_EQ(meta_is_amber(page), c.amber) << c.name;
        EXPECT_EQ(text_of(page, "consent"), "Paste this line.") << c.name;
        // The line has no child elements, which shows that a status that looks like markup was put
        // in as text.
        EXPECT_EQ(run_js(page, "document.getElementById('meta').children.length"), "0")
            << c.name;  // text, never markup
    }
    EXPECT_EQ(run_js(page, "document.title"), "AI notes on");
    // The last status has no recording, so Stop cannot be pressed.
    EXPECT_TRUE(stop_disabled(page));  // no recording: nothing to stop

    // Amber stays while nothing records; an empty notice keeps the one shown before.
    answer = Result<json>(status_with(rec(80, true, true, 0, false, false, "Transcriber missing.")));
    ASSERT_TRUE(wait_until([&] { return meta_is_amber(page); }, 5000));
    answer = Result<json>(status_with(nullptr, nullptr, ""));
    ASSERT_TRUE(wait_until([&] { return text_of(page, "meta") == "Notes are off."; }, 5000));
    EXPECT_TRUE(meta_is_amber(page));
    EXPECT_EQ(text_of(page, "consent"), "Paste this line.");
    EXPECT_EQ(text_of(page, "time"), "1:20");
    EXPECT_EQ(run_js(page, "document.getElementById('consent').children.length"), "0");  // text, never markup
}

// The panel's look, read from the styles the engine computed for the served page (so the
// page's style element applied under its policy), and the keyboard focus ring after a Tab.
TEST(NotesPage, LooksAsDesigned) {
    static App app;
    static NotesShell shell;
    shell.wire(app);
    // The status carries an error, so the .meta colour read below is the amber one.
    static Result<json> answer = Result<json>(
        status_with(rec(10, true, true, 0, false, false, "Upload failed; retrying.")));
    app.bodies.notes_status = [] { return answer; };
    app.windows.open("notes");
    WebWindow* w = find_web_window("notes");
    ASSERT_NE(w, nullptr);
    QWebEnginePage* page = w->page();
    ASSERT_TRUE(wait_until([&] { return !w->channel()->current_document().isEmpty() && !page->isLoading(); }));
    // The styles are read only after the line has turned amber, so the computed colour is the
    // error colour.
    ASSERT_TRUE(wait_until([&] { return meta_is_amber(page); }));

    // A single script collects the computed values under keys of the form "selector property". It
    // adds derived checks: whether the two buttons have equal width and top and together fill the
    // row with the 8 px gap, the dot's animation keyframes, the rules inside the reduced-motion
    // media block of the first style sheet, facts about the document, and a list of the elements
    // inside main.
    const json look = json::parse(run_js(page, R"JS(JSON.stringify((function () {
      var cs = function (sel) { return getComputedStyle(document.querySelector(sel)); };
      var out = {};
      var put = function (sel, props) {
        var s = cs(sel);
        props.forEach(function (p) { out[sel + " " + p] = s.getPropertyValue(p); });
      };
      put("html", ["overflow-x", "overflow-y", "margin-top"]);
      put("body", ["background-color", "color", "font-size", "line-height", "font-family", "margin-top",
                   "margin-left", "overflow-x", "overflow-y"]);
      put("main", ["padding-top", "padding-bottom", "padding-left", "padding-right"]);
      put(".top", ["display", "align-items", "column-gap"]);
      put("h1", ["font-size", "margin-top", "margin-bottom", "flex-grow"]);
      put(".dot", ["width", "height", "border-top-left-radius", "background-color", "animation-duration",
                   "animation-iteration-count"]);
      put(".time", ["font-variant-numeric", "font-weight"]);
      put(".meta", ["color", "font-size", "margin-top", "margin-bottom", "min-height"]);
      put(".line", ["background-color", "border-top-width", "border-top-style", "border-top-color",
                    "border-top-left-radius", "padding-top", "padding-left", "font-size", "color"]);
      put(".row", ["display", "column-gap", "margin-top"]);
      put("#copy", ["font-family", "font-size", "font-weight", "min-height", "padding-top", "padding-left",
                    "border-top-left-radius", "cursor", "border-top-width", "border-top-style",
                    "border-top-color", "background-color", "color"]);
      put("#stop", ["background-color", "color", "border-top-style", "font-weight", "min-height", "cursor"]);
      var copyBox = document.getElementById("copy").getBoundingClientRect();
      var stopBox = document.getElementById("stop").getBoundingClientRect();
      out["buttons share the row"] = String(copyBox.width === stopBox.width && copyBox.top === stopBox.top &&
                                            Math.round(copyBox.width * 2 + 8) === document.querySelector(".row").clientWidth);
      // The pulse: a halo of the dot's red from 0 to 10 px, fading from 70 % to none by 70 % of
      // the cycle, then off.
      var frames = document.querySelector(".dot").getAnimations()[0].effect.getKeyframes();
      out["pulse"] = frames.map(function (f) { return f.offset + " " + f.boxShadow; }).join(" | ");
      var reduced = "";
      for (var i = 0; i < document.styleSheets[0].cssRules.length; i++) {
        var r = document.styleSheets[0].cssRules[i];
        if (r.media && r.conditionText === "(prefers-reduced-motion: reduce)")
          for (var j = 0; j < r.cssRules.length; j++)
            reduced += r.cssRules[j].selectorText + " animation-name: " + r.cssRules[j].style.animationName;
      }
      out["reduced motion"] = reduced;
      out["document"] = [document.documentElement.lang, document.characterSet, document.title,
                         document.querySelector("meta[name=viewport]").content,
                         document.querySelectorAll("style").length, document.querySelectorAll("script").length].join(" / ");
      out["elements"] = Array.prototype.map.call(document.querySelectorAll("main *"), function (e) {
        return e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.className ? "." + e.className : "") +
               (e.getAttribute("aria-hidden") ? " hidden:" + e.getAttribute("aria-hidden") : "") +
               (e.getAttribute("aria-live") ? " live:" + e.getAttribute("aria-live") : "");
      }).join(", ");
      return out;
    })()))JS")
                                      .toStdString());

    // The expected computed values, written the way the engine reports them (colours as rgb or
    // rgba, lengths in px).
    const std::pair<const char*, const char*> want[] = {
        {"html overflow-x", "hidden"},
        {"html overflow-y", "hidden"},
        {"html margin-top", "0px"},
        {"body background-color", "rgb(8, 14, 28)"},
        {"body color", "rgb(230, 237, 247)"},
        {"body font-size", "14px"},
        {"body line-height", "20.3px"},
        {"body font-family", "\"Segoe UI\", system-ui, sans-serif"},
        {"body margin-top", "0px"},
        {"body margin-left", "0px"},
        {"body overflow-x", "hidden"},
        {"body overflow-y", "hidden"},
        {"main padding-top", "12px"},
        {"main padding-bottom", "12px"},
        {"main padding-left", "14px"},
        {"main padding-right", "14px"},
        {".top display", "flex"},
        {".top align-items", "center"},
        {".top column-gap", "10px"},
        {"h1 font-size", "16px"},
        {"h1 margin-top", "0px"},
        {"h1 margin-bottom", "0px"},
        {"h1 flex-grow", "1"},
        {".dot width", "12px"},
        {".dot height", "12px"},
        {".dot border-top-left-radius", "50%"},
        {".dot background-color", "rgb(248, 113, 113)"},
        {".dot animation-duration", "1.6s"},
        {".dot animation-iteration-count", "infinite"},
        {".time font-variant-numeric", "tabular-nums"},
        {".time font-weight", "600"},
        {".meta color", "rgb(252, 211, 77)"},  // amber: the line shows an error
        {".meta font-size", "13.12px"},
        {".meta margin-top", "6px"},
        {".meta margin-bottom", "8px"},
        {".meta min-height", "15.744px"},
        {".line background-color", "rgb(17, 26, 46)"},
        {".line border-top-width", "1px"},
        {".line border-top-style", "solid"},
        {".line border-top-color", "rgba(148, 163, 184, 0.22)"},
        {".line border-top-left-radius", "8px"},
        {".line padding-top", "6px"},
        {".line padding-left", "8px"},
        {".line font-size", "12.8px"},
        {".line color", "rgb(169, 184, 207)"},
        {".row display", "grid"},
        {".row column-gap", "8px"},
        {".row margin-top", "10px"},
        {"#copy font-family", "\"Segoe UI\", system-ui, sans-serif"},
        {"#copy font-size", "14px"},
        {"#copy font-weight", "600"},
        {"#copy min-height", "40px"},
        {"#copy padding-top", "6px"},
        {"#copy padding-left", "14px"},
        {"#copy border-top-left-radius", "9px"},
        {"#copy cursor", "pointer"},
        {"#copy border-top-width", "1px"},
        {"#copy border-top-style", "solid"},
        {"#copy border-top-color", "rgba(148, 163, 184, 0.22)"},
        {"#copy background-color", "rgba(2, 6, 23, 0.4)"},
        {"#copy color", "rgb(230, 237, 247)"},
        {"#stop background-color", "rgb(248, 113, 113)"},
        {"#stop color", "rgb(27, 6, 6)"},
        {"#stop border-top-style", "none"},
        {"#stop font-weight", "600"},
        {"#stop min-height", "40px"},
        {"#stop cursor", "pointer"},
        {"buttons share the row", "true"},
        {"pulse",
         "0 rgba(248, 113, 113, 0.7) 0px 0px 0px 0px | 0.7 rgba(248, 113, 113, 0) 0px 0px 0px 10px | "
         "1 rgba(248, 113, 113, 0) 0px 0px 0px 0px"},
        {"reduced motion", ".dot animation-name: none"},
        {"document", "en / UTF-8 / AI notes on / width=device-width, initial-scale=1 / 1 / 1"},
        {"elements",
         "div.top, span.dot hidden:true, h1, span#time.time, p#meta.meta err live:polite, div#consent.line, "
         "div.row, button#copy, button#stop.stop"},
    };
    // value() with a default lets a key missing from the page's answer fail as "(missing)" instead
    // of throwing.
    for (const auto& [key, value] : want) EXPECT_EQ(look.value(key, std::string("(missing)")), value) << key;

    // Without an error the line is back in its own colour.
    answer = Result<json>(status_with(rec(11, true, true)));
    ASSERT_TRUE(wait_until([&] { return !meta_is_amber(page); }));
    // Without the err class the line takes the same colour as the consent box.
    EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('meta')).color"), "rgb(169, 184, 207)");

    // A person tabbing to a button sees the focus ring.
    w->activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == w; }, 3000));
    QWidget* target = w->view()->focusProxy() ? w->view()->focusProxy() : w->view();
    target->setFocus();
    for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent tab(t, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(target, &tab);
    }
    // The first Tab reaches the Copy button; its id is printed when another element got the focus.
    ASSERT_TRUE(wait_until([&] { return run_js(page, "document.activeElement.id") == "copy"; }, 3000))
        << run_js(page, "document.activeElement.id").toStdString();
    EXPECT_EQ(run_js(page,
                     "var s = getComputedStyle(document.activeElement);"
                     " [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset].join(' ')"),
              "solid 2px rgb(14, 242, 255) 2px");
}

TEST(NotesPage, StopIsPressedOnceAndCopyReportsBothOutcomes) {
    static App app;
    static NotesShell shell;
    shell.wire(app);
    // The consent contains markup, so the clipboard check shows the copy takes the text as it is.
    static Result<json> answer = Result<json>(status_with(rec(10, true, true), nullptr, "Notice <b>x</b>"));
    static std::atomic<int> stops{0};
    static std::atomic<int> polls{0};
    app.bodies.notes_status = [] {
        ++polls;
        return answer;
    };
    app.bodies.notes_stop = [] {
        ++stops;
        // The first stop switches the status to stopping, so that the page's next poll shows the
        // stopping sentence.
        answer = Result<json>(status_with(rec(11, true, true, 0, false, true), nullptr, "Notice <b>x</b>"));
        return answer;
    };
    app.windows.open("notes");
    WebWindow* w = find_web_window("notes");
    ASSERT_NE(w, nullptr);
    QWebEnginePage* page = w->page();
    ASSERT_TRUE(wait_until([&] { return text_of(page, "time") == "0:10"; }));

    // Copy: the notice reaches the clipboard; a refused clipboard says how to copy by hand.
    QGuiApplication::clipboard()->clear();
    click(w, "copy");
    ASSERT_TRUE(wait_until([&] { return text_of(page, "copy") == "Copied: paste it in the meeting chat"; }, 5000))
        << text_of(page, "copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Notice <b>x</b>");
    ASSERT_TRUE(wait_until([&] { return text_of(page, "copy") == "Copy notice for chat"; }, 5000));
    // With clipboard access turned off the page's copy fails, and the label gives the copy-by-hand
    // advice instead.
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    click(w, "copy");
    ASSERT_TRUE(wait_until([&] { return text_of(page, "copy") == "Select the text above to copy"; }, 5000))
        << text_of(page, "copy");
    // Four polls are about four seconds of the page's time, past the 2.5 s after which a
    // successful copy's label goes back.
    ASSERT_TRUE(polls_pass(polls, 4));  // past the 2.5 s after which a copied label goes back
    EXPECT_EQ(text_of(page, "copy"), "Select the text above to copy");  // kept until a copy succeeds

    // Stop: disabled at once, one stop, and never enabled again.
    EXPECT_EQ(run_js(page, "document.getElementById('stop').click(); String(document.getElementById('stop').disabled)"),
              "true");
    ASSERT_TRUE(wait_until([&] { return text_of(page, "meta") == "Stopping: sending the last words..."; }, 5000));
    EXPECT_EQ(stops.load(), 1);
    // A recording that is no longer stopping must not enable Stop again.
    answer = Result<json>(status_with(rec(12, true, true), nullptr, "Notice <b>x</b>"));
    ASSERT_TRUE(wait_until([&] { return text_of(page, "time") == "0:12"; }, 5000));
    EXPECT_TRUE(stop_disabled(page));
    // A stop the click made would reach the program before the page's next polls.
    run_js(page, "document.getElementById('stop').click()");
    ASSERT_TRUE(polls_pass(polls, 2));
    EXPECT_EQ(stops.load(), 1);
}

// A stop the program could not take leaves the button disabled; the regular poll goes on.
TEST(NotesPage, AFailedStopKeepsTheButtonDisabledAndPollingGoesOn) {
    static App app;
    static NotesShell shell;
    shell.wire(app);
    static Result<json> answer = Result<json>(status_with(rec(10, true, true)));
    static std::atomic<int> stops{0};
    static std::atomic<int> polls{0};
    app.bodies.notes_status = [] {
        ++polls;
        return answer;
    };
    app.bodies.notes_stop = [] {
        ++stops;
        // A failure answer, so the page receives a rejected stop.
        return fail("The command could not be completed because of an internal error.");
    };
    app.windows.open("notes");
    WebWindow* w = find_web_window("notes");
    ASSERT_NE(w, nullptr);
    QWebEnginePage* page = w->page();
    ASSERT_TRUE(wait_until([&] { return !page->isLoading() && text_of(page, "time") == "0:10"; }));
    EXPECT_FALSE(stop_disabled(page));

    run_js(page, "document.getElementById('stop').click()");
    // The button is read only once the single stop has reached the program.
    ASSERT_TRUE(wait_until([&] { return stops == 1; }, 5000));
    EXPECT_TRUE(stop_disabled(page));
    // The words change to 4, so the wait can tell that the polling went on after the failed stop.
    answer = Result<json>(status_with(rec(12, true, true, 4)));
    ASSERT_TRUE(wait_until([&] { return text_of(page, "time") == "0:12"; }, 5000));
    EXPECT_EQ(text_of(page, "meta"), "Listening (computer sound, microphone). 4 words so far. Audio stays on this PC.");
    EXPECT_TRUE(stop_disabled(page));
    // A stop the click made would reach the program before the page's next polls.
    run_js(page, "document.getElementById('stop').click()");
    ASSERT_TRUE(polls_pass(polls, 2));
    EXPECT_EQ(stops.load(), 1);
}

// The page in its own window with the longest texts it shows: every control lies wholly inside
// the window, no button's label runs out of its button, and the notice stays readable (whole,
// or in a box that scrolls). A pressed Stop looks pressed.
TEST(NotesPage, TheLongestTextsFitTheWindowAndAPressedStopLooksDisabled) {
    static App app;
    static NotesShell shell;
    shell.wire(app);
    static Result<json> answer = fail("not yet");
    static std::atomic<int> polls{0};
    app.bodies.notes_status = [] {
        ++polls;
        return answer;
    };
    app.bodies.notes_stop = [] { return answer; };
    app.windows.open("notes");
    WebWindow* w = find_web_window("notes");
    ASSERT_NE(w, nullptr);
    QWebEnginePage* page = w->page();
    // Waits until the page has a document in its channel and has finished loading.
    ASSERT_TRUE(wait_until([&] { return !w->channel()->current_document().isEmpty() && !page->isLoading(); }));
    const QString folder = QStringLiteral(KF_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);

    // What lies outside the window or is cut, one line each; empty when all fits.
    auto misfits = [&] {
        // One message per problem: a viewport that is not 380 by 236; an element outside the
        // window, allowing 0.5 px on the right and at the bottom; and an element whose content is
        // taller than its box by more than 1 px while it does not scroll with overflow-y auto.
        return run_js(page, R"JS((function () {
          var W = window.innerWidth, H = window.innerHeight, out = [];
          if (W !== 380 || H !== 236) out.push("viewport " + W + "x" + H);
          document.querySelectorAll("h1, #time, #meta, #consent, button").forEach(function (e) {
            var r = e.getBoundingClientRect(), name = e.id || e.tagName.toLowerCase();
            if (r.left < 0 || r.top < 0 || r.right > W + 0.5 || r.bottom > H + 0.5)
              out.push(name + " at " + [r.left, r.top, r.right, r.bottom].map(Math.round).join(","));
            var scrolls = getComputedStyle(e).overflowY === "auto";
            if (!scrolls && e.scrollHeight > e.clientHeight + 1)
              out.push(name + " cut: " + e.scrollHeight + " > " + e.clientHeight);
          });
          return out.join("; ");
        })())JS")
            .toStdString();
    };

    // The notice the program really uses, so the box is checked with its real length.
    const std::string consent = notes::kConsentLine;
    struct Case {
        const char* name;
        json recording;
        const char* shot;
    };
    // The longest listening sentence has no computer sound, no microphone, a six-digit word count
    // and transcribing; the longest problem sentence is kCantReach.
    const Case cases[] = {
        {"the two-line listening sentence", rec(3725, false, false, 123456, true), "notes-long-listening.png"},
        {"the longest problem sentence", rec(3725, true, true, 5, false, false, notes::kCantReach),
         "notes-long-problem.png"},
    };
    for (const auto& c : cases) {
        answer = Result<json>(status_with(c.recording, nullptr, consent));
        // The time and the consent are read from the same answer, so both must match before the
        // layout is checked.
        ASSERT_TRUE(wait_until(
            [&] { return text_of(page, "time") == "1:02:05" && text_of(page, "consent") == consent; }, 5000));
        ASSERT_TRUE(polls_pass(polls, 2));  // a poll after the one above has set the line
        EXPECT_EQ(misfits(), "") << c.name << ", copy button at rest";

        // The copy button's longest words, for the 2.5 s they show.
        page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
        click(w, "copy");
        ASSERT_TRUE(wait_until([&] { return text_of(page, "copy") == "Copied: paste it in the meeting chat"; }, 5000))
            << c.name << ": " << text_of(page, "copy");
        EXPECT_EQ(misfits(), "") << c.name << ", copied";
        // A frame is drawn first, so the screenshot shows the copied label.
        ASSERT_TRUE(frame_drawn(page));
        EXPECT_TRUE(w->grab().save(folder + "/" + c.shot));
        ASSERT_TRUE(wait_until([&] { return text_of(page, "copy") == "Copy notice for chat"; }, 5000));
        page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        click(w, "copy");
        ASSERT_TRUE(wait_until([&] { return text_of(page, "copy") == "Select the text above to copy"; }, 5000))
            << c.name << ": " << text_of(page, "copy");
        EXPECT_EQ(misfits(), "") << c.name << ", copy refused";
    }

    // Stop, enabled and then pressed: the person can tell the two apart.
    const char* look =
        "var s = getComputedStyle(document.getElementById('stop'));"
        " [s.opacity, s.backgroundColor, s.color, s.cursor].join(' / ')";
    const std::string enabled = run_js(page, look).toStdString();
    // The stopping status is set before the click, so the poll after the click shows the stopping
    // sentence.
    answer = Result<json>(status_with(rec(3726, true, true, 5, false, true), nullptr, consent));
    click(w, "stop");
    ASSERT_TRUE(wait_until([&] { return stop_disabled(page); }, 5000));
    ASSERT_TRUE(wait_until([&] { return text_of(page, "meta") == "Stopping: sending the last words..."; }, 5000));
    const std::string pressed = run_js(page, look).toStdString();
    // Any one of opacity, background, colour or cursor that differs is enough to set the pressed
    // look apart.
    EXPECT_NE(pressed, enabled);
    EXPECT_EQ(run_js(page, "getComputedStyle(document.getElementById('stop')).cursor").toStdString(), "default");
    EXPECT_LT(run_js(page, "getComputedStyle(document.getElementById('stop')).opacity").toDouble(), 0.7) << pressed;
    EXPECT_EQ(misfits(), "") << "stopping";
    ASSERT_TRUE(frame_drawn(page));
    EXPECT_TRUE(w->grab().save(folder + "/notes-stop-pressed.png"));
}

// A page of another site framed inside the service's page in the main window reaches no
// notes command: the page API and the channel under it exist in the top document only.
TEST(NotesFromAnotherSite, AFramedPageOfAnotherOriginCannotStartNotes) {
    static App app;
    // Counts calls to notes_start; it must stay 0, since only the framed page would try one.
    static int starts = 0;
    app.bodies.notes_start = [](std::uint64_t, const std::string&, const std::string&) {
        ++starts;
        return Result<json>(json("started"));
    };
    app.bodies.notes_status = [] { return Result<json>(json("status")); };
    // Its own port makes it a different origin from the site's pages.
    static kf::testing::FakeService other;  // another origin: its own port
    // The framed page reports whether it sees the page API, the qt object and its transport, and
    // whether it can read the parent's. Reading the parent's properties from another origin
    // throws, which it records as "blocked". If the transport exists it tries a raw message. It
    // posts its report to the parent after 300 ms.
    other.reply("GET", "/frame.html",
                kf::testing::ScriptedReply{200,
                                           R"HTML(<!doctype html><html><body><script>
var r = {api: typeof window.kelpford, qt: typeof window.qt,
         transport: typeof qt !== "undefined" && qt.webChannelTransport ? "yes" : "no"};
try { r.parent = typeof parent.kelpford; } catch (e) { r.parent = "blocked"; }
try { r.parentQt = typeof parent.qt; } catch (e) { r.parentQt = "blocked"; }
if (r.transport === "yes") {
  // The raw channel: ask for its objects, then say hello as a document of its own and start notes.
  qt.webChannelTransport.onmessage = function (m) { r.raw = (r.raw || "") + m.data.slice(0, 40); };
  qt.webChannelTransport.send(JSON.stringify({type: 3, id: 1}));
}
setTimeout(function () { parent.postMessage(JSON.stringify(r), "*"); }, 300);
</script></body></html>)HTML",
                                           "text/html",
                                           {},
                                           false,
                                           {}});

    WebWindow main(app, "main", QStringLiteral("Kelpford"));
    main.view()->load(QUrl(QString::fromStdString(web_shell().site + "/meetings.html")));
    main.show();
    // The page API exists in the top document before the frame is added.
    ASSERT_TRUE(
        wait_until([&] { return !main.page()->isLoading() && run_js(main.page(), "typeof kelpford") == "object"; }));
    // The service's own page may call notes commands.
    ASSERT_EQ(invoke_from(main.page(), "notes_status", "{}")["ok"], true);

    // Stores the framed page's message as text and adds the frame; the wait below reads
    // window.__frame until it is no longer empty.
    run_js(main.page(), QString::fromStdString("window.__frame = ''; window.addEventListener('message', function (e) {"
                                               " window.__frame = String(e.data); });"
                                               " var f = document.createElement('iframe'); f.src = '" +
                                               other.base_url() + "/frame.html'; document.body.appendChild(f); 'ok'"));
    QString seen;
    ASSERT_TRUE(wait_until([&] {
        seen = run_js(main.page(), "window.__frame");
        return !seen.isEmpty();
    })) << "the framed page never reported";
    const json r = json::parse(seen.toStdString());
    EXPECT_EQ(r["api"], "undefined") << r.dump();
    EXPECT_EQ(r["transport"], "no") << r.dump();
    EXPECT_EQ(r["parent"], "blocked") << r.dump();
    EXPECT_EQ(r["parentQt"], "blocked") << r.dump();
    // No start reached the program from the frame.
    EXPECT_EQ(starts, 0);
    // The top document keeps its calls.
    EXPECT_EQ(invoke_from(main.page(), "notes_status", "{}")["ok"], true);
}

// A whole session: a service page starts notes (the person confirms), the real sound server
// records, the transcriber stand-in writes its line, the text reaches the service, the notes
// window's Stop ends it all.
TEST(NotesEndToEnd, StartFromAServicePageRecordAndStopFromTheNotesWindow) {
    // Skipped when the probe finds no sound server.
    KF_SKIP_WITHOUT_SOUND(!no_sound_server(), "no PulseAudio server (run scripts/ci-audio)");
    ASSERT_EQ(std::system("command -v espeak-ng >/dev/null && command -v paplay >/dev/null"), 0);

    static App app;
    static NotesShell shell;
    static kf::testing::FakeService svc;
    // Every capture post gets a success answer, so the session's uploads and its finish all
    // succeed.
    svc.reply_json("POST", "/api/meetings/capture", 200, R"({"ok":true})");
    auto runtime = std::make_shared<Runtime>();
    install_main_poster(*runtime);
    app.services.runtime = runtime;
    // The dialogs recorded by the shell, so the test can read the question that was asked.
    app.services.dialogs = shell.dialogs;
    app.services.notifier = std::make_shared<notes::testing::FakeNotifier>();
    app.services.shell = make_qt_shell(app);
    app.notes = std::make_shared<notes::Notes>(notes::make_notes_http_client(), svc.base_url(), shell.dir.path);
    shell.wire(app);
    notes::Notes& n = *app.notes;
    // The commands run on the real notes object, with the test's services.
    app.bodies.notes_status = [&] { return notes::notes_status(n, app.services); };
    app.bodies.notes_stop = [&] { return notes::notes_stop(n, app.services); };
    app.bodies.notes_start = [&](std::uint64_t id, const std::string& token, const std::string& title) {
        return notes::notes_start(n, app.services, id, token, title);
    };

    // The transcriber: installed, a stand-in that prints one line for the computer's sound.
    install_transcriber(shell.dir.path, "[00:00:00.300 --> 00:00:02.600]  The budget is approved.");
    const fs::path speech = shell.dir.path / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -v en-us -s 150 -w '" + speech.string() + "' 'The budget is approved'").c_str()),
              0);

    // The service's meetings page in the main window.
    WebWindow main(app, "main", QStringLiteral("Kelpford"));
    main.view()->load(QUrl(QString::fromStdString(web_shell().site + "/meetings.html")));
    main.show();
    ASSERT_TRUE(
        wait_until([&] { return !main.page()->isLoading() && run_js(main.page(), "typeof kelpford") == "object"; }));

    // The token begins with the build's meeting-token prefix.
    const std::string token = std::string(KF_MEETING_TOKEN_PREFIX) + "e2eMeetingToken_0123456789abcdefghij";
    // In the script string "\\t" is a tab, which clean_meeting_title removes: "Budget\treview"
    // becomes "Budgetreview".
    const json started = invoke_from(main.page(), "notes_start",
                                     "{meetingId: 77, token: '" + token + "', title: 'Budget\\treview'}");
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(started["v"]["recording"]["title"], "Budgetreview");
    EXPECT_EQ(started["v"]["recording"]["system"], true);
    ASSERT_EQ(shell.dialogs->all().size(), 1u);
    // 35 characters: the question line, with its quotes and question mark (34), followed by its
    // line break.
    EXPECT_EQ(shell.dialogs->all()[0].message.substr(0, 35), "Start AI notes for \"Budgetreview\"?\n");

    ASSERT_TRUE(wait_until([] { return find_web_window("notes") != nullptr; }));
    WebWindow* w = find_web_window("notes");
    ASSERT_TRUE(wait_until(
        [&] {
            // A prefix test, since the rest of the sentence can change as words come in.
            return text_of(w->page(), "meta").rfind("Listening (computer sound, microphone). 0 words so far", 0) == 0;
        },
        5000))
        << text_of(w->page(), "meta");
    EXPECT_EQ(text_of(w->page(), "consent"),
              "Heads up: an AI notetaker is taking notes on this call (Kelpford), so nothing gets missed. Tell me if "
              "you would rather it stay off.");
    // Starting notes changes the tray item to Stop notes and the tooltip to the ON text, in that
    // order.
    EXPECT_EQ(shell.tray, (std::vector<std::string>{"notes:Stop notes", "tooltip:Kelpford - AI notes ON"}));

    // Plays the speech on the device spk of the sound server, which the session records as the
    // computer's sound.
    EXPECT_EQ(std::system(("paplay --latency-msec=20 --device=spk '" + speech.string() + "'").c_str()), 0);
    ASSERT_TRUE(frame_drawn(w->page()));
    // The window while it records, for people to look at.
    const QString shot = QStringLiteral(KF_BINARY_DIR "/notes-window-recording.png");
    // Removes the old screenshot, so a failed save does not leave an earlier picture behind.
    QFile::remove(shot);
    EXPECT_TRUE(w->grab().save(shot));

    // Stop from the notes window.
    run_js(w->page(), "document.getElementById('stop').click()");
    QPointer<WebWindow> notes_window = w;
    // The notes window closes when the session ends; up to 60000 ms for the last piece and the
    // finish.
    ASSERT_TRUE(wait_until([&] { return notes_window.isNull(); }, 60000));  // closed at the session's end
    EXPECT_FALSE(notes::notes_recording(n));
    // Ending puts the tray back: the item reads Take notes... and the tooltip is the program's
    // name.
    EXPECT_EQ(shell.tray, (std::vector<std::string>{"notes:Stop notes", "tooltip:Kelpford - AI notes ON",
                                                    "notes:Take notes...", "tooltip:Kelpford"}));
    const json status = notes::notes_status(n, app.services).value();
    EXPECT_EQ(status["recording"], nullptr);
    EXPECT_EQ(status["last"]["meeting_id"], 77);
    EXPECT_EQ(status["last"]["ok"], true) << status.dump();

    // The last capture post carries the meeting's token as a bearer token and the action finish;
    // the segments of all the posts together hold the one transcribed line.
    const auto reqs = svc.requests_to("/api/meetings/capture");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().headers.at("authorization"), "Bearer " + token);
    const json last_body = json::parse(reqs.back().body);
    EXPECT_EQ(last_body["action"], "finish");
    std::string text;
    for (const auto& r : reqs) {
        const json body = json::parse(r.body);
        for (const auto& s : body["segments"]) text += s["text"].get<std::string>();
    }
    EXPECT_EQ(text, "The budget is approved.");
    runtime->shutdown();
}

// The tray's notes item in the assembled program: the main window goes to the meetings page,
// the start made there within the minute asks nothing, and the item then stops the notes.
TEST(NotesTray, TheItemOpensMeetingsAndTheStartThereIsNotAskedThenItStops) {
    KF_SKIP_WITHOUT_SOUND(!no_sound_server(), "no PulseAudio server (run scripts/ci-audio)");
    static App app;
    static NotesShell shell;
    static kf::testing::FakeService svc;
    svc.reply_json("POST", "/api/meetings/capture", 200, R"({"ok":true})");
    auto runtime = std::make_shared<Runtime>();
    install_main_poster(*runtime);
    app.services.runtime = runtime;
    app.services.dialogs = shell.dialogs;
    app.services.notifier = std::make_shared<notes::testing::FakeNotifier>();
    app.services.shell = make_qt_shell(app);
    app.helper = std::make_shared<helper::Helper>(HttpClient(HttpClient::Options{"test", 5s}), web_shell().site,
                                                  shell.dir.path / "helper");
    app.notes = std::make_shared<notes::Notes>(notes::make_notes_http_client(), svc.base_url(), shell.dir.path);
    // The lambdas capture nothing; they reach the static shell directly, so they stay valid after
    // the test.
    app.set_tray_item = [](const std::string& id, const std::string& text, std::optional<bool>, std::optional<bool>) {
        shell.tray.push_back(id + ":" + text);
    };
    app.set_tray_tooltip = [](const std::string& text) { shell.tray.push_back("tooltip:" + text); };
    // The program's own wiring and main window, the way the program sets them up.
    wire_subsystems(app);
    create_main_window(app);
    install_transcriber(shell.dir.path, "[00:00:00.000 --> 00:00:01.000]  Nothing to see.");

    // The tray's notes item, with no session running, sends the main window to the meetings page
    // with start=1.
    on_tray_menu_event(app, "notes");
    WebWindow* main = find_web_window("main");
    ASSERT_NE(main, nullptr);
    const QString meetings = QString::fromStdString(web_shell().site + "/meetings.html?start=1");
    ASSERT_TRUE(wait_until([&] {
        return main->page()->url().toString() == meetings && !main->page()->isLoading() &&
               run_js(main->page(), "typeof kelpford") == "object";
    })) << main->page()->url().toString().toStdString();

    // A token of the build's prefix followed by 40 copies of 'T'.
    const std::string token = std::string(KF_MEETING_TOKEN_PREFIX) + std::string(40, 'T');
    const json started = invoke_from(main->page(), "notes_start",
                                     "{meetingId: 9, token: '" + token + "', title: 'Retro'}");
    ASSERT_EQ(started["ok"], true) << started.dump();
    // No question was asked: the start follows the tray item, which the test's own comment says
    // counts within the minute.
    EXPECT_TRUE(shell.dialogs->all().empty());
    ASSERT_TRUE(wait_until([] { return find_web_window("notes") != nullptr; }));
    QPointer<WebWindow> notes_window = find_web_window("notes");

    // The same item with a session running stops it, and the notes window closes.
    on_tray_menu_event(app, "notes");  // now it reads "Stop notes"
    ASSERT_TRUE(wait_until([&] { return notes_window.isNull(); }, 60000));
    EXPECT_EQ(shell.tray, (std::vector<std::string>{"notes:Stop notes", "tooltip:Kelpford - AI notes ON",
                                                    "notes:Take notes...", "tooltip:Kelpford"}));
    // The finished session is reported as the last one, for meeting 9.
    EXPECT_EQ(notes::notes_status(*app.notes, app.services).value()["last"]["meeting_id"], 9);
    runtime->shutdown();
}

}  // namespace
}  // namespace kf::shell
