// The wait dialogs in this process, over a real connection on the toolkit's loop against the fake
// service: a wait completes and closes, the service's close ends it, a cancel asks first and fails
// what is queued, a Yes given after the work finished cancels nothing, and a worker that cannot start
// ends the dialog with an error.
#include <system_error>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/timer.h>

#include "console/client/serverconnection.h"
#include "console/client/tests/fakeframe.h"
#include "console/client/tests/fakeservice.h"
#include "console/dialogs/commandwaitdlg.h"
#include "console/dialogs/progresswaitdlg.h"
#include "console/dialogs/toolkiteventloop.h"
#include "console/dialogs/waitforcommands.h"
#include "console/language/languagepack.h"
#include "console/model/connectionsnode.h"
#include "console/model/vantrelldoc.h"
#include "gui_test_main.h"
#include "service_process.h"

using namespace std::chrono_literals;

namespace vantrell::test {
namespace {

const char* const kOneDevice =
    "200 Completed.\r\n"
    "DeviceName=\"RamDrive1\"\r\nDeviceType=\"RAM disk\"\r\nDeviceId=\"0x10\"\r\nTargetName=\"iqn.a:ram\"\r\n"
    "\r\n\r\n";
const char* const kCompleted = "200 Completed.\r\n\r\n\r\n";

// The frame double whose waits are the real wait dialogs.
class DialogFrame : public console_test::FakeFrame {
public:
    explicit DialogFrame(CPollLoop& unused) : FakeFrame(unused) {}
    std::vector<CCountedRef<CControlCommand>> WaitForCommands(CServerConnection& connection, int count,
                                                              bool followLast, bool* cancelled) override {
        ++m_waits;
        return RunWaitForCommands(nullptr, connection, count, followLast, cancelled);
    }
};

// A toolkit timer that runs a function.
class StepTimer : public wxTimer {
public:
    std::function<void()> m_step;
    void Notify() override {
        if (m_step) m_step();
    }
};

// The modal wait dialog that is open now, or null.
CWaitDlg* OpenWaitDialog() {
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<CWaitDlg*>(window);
        if (dialog != nullptr && dialog->IsModal()) return dialog;
    }
    return nullptr;
}

class WaitDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(LoadLanguagePack(programFolder() + "/lang0409.xrs", &error)) << error;
        ASSERT_TRUE(service.Listening());
        doc.GetComputerNode()->Load(pugi::xml_node());
        auto* folder = static_cast<CConnectionsNode*>(doc.GetComputerNode()->m_children.at(0).Get());
        connection = folder->AddConnection("127.0.0.1", service.Port(), true);
        // The fake service is served from the toolkit's loop, so also inside the modal dialogs; a
        // wait that outlives its limit is failed, so no test can hang.
        m_deadline = std::chrono::steady_clock::now() + 30s;
        m_server.m_step = [this] { ServeStep(); };
        m_server.Start(5);
    }
    void TearDown() override {
        m_server.Stop();
        connection->FailAll();
        pumpEvents();
    }
    void ServeStep() {
        service.Serve();
        if (m_duringWait && OpenWaitDialog() != nullptr) m_duringWait();
        if (std::chrono::steady_clock::now() > m_deadline && OpenWaitDialog() != nullptr) {
            m_deadline = std::chrono::steady_clock::time_point::max();
            ADD_FAILURE() << "the wait did not end";
            connection->FailAll();
        }
    }
    bool Received(const std::string& line) {
        for (const std::string& served : service.m_lines)
            if (served == line) return true;
        return false;
    }
    // Presses the open dialog's Cancel button (once).
    void PressCancel() {
        CWaitDlg* dialog = OpenWaitDialog();
        if (dialog == nullptr || m_pressed) return;
        m_pressed = true;
        wxCommandEvent event(wxEVT_BUTTON, wxID_CANCEL);
        event.SetEventObject(dialog);
        dialog->ProcessWindowEvent(event);
    }

    CPollLoop unused;
    DialogFrame frame{unused};
    CToolkitEventLoop loop;
    console_test::ScopedClientEnvironment environment{&frame, &loop};
    console_test::FakeService service;
    CVantrellDoc doc;
    CServerConnection* connection = nullptr;
    StepTimer m_server;
    std::function<void()> m_duringWait;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_pressed = false;
};

TEST_F(WaitDialogTest, ConnectWaitsForTheLogOnInTheDialogThenListsAndCloses) {
    service.m_script["list -rescan:0"] = kOneDevice;
    connection->Connect();
    EXPECT_EQ(frame.m_waits, 1);
    EXPECT_EQ(OpenWaitDialog(), nullptr);
    EXPECT_TRUE(frame.m_errors.empty()) << frame.m_errors.front();
    EXPECT_TRUE(frame.m_questions.empty());
    EXPECT_TRUE(connection->IsLoggedOn());
    ASSERT_TRUE(pumpUntil([&] { return connection->m_children.size() == 1 && connection->State() == stateReady; },
                          20s));
    EXPECT_TRUE(Received("list -rescan:0"));
}

TEST_F(WaitDialogTest, TheLogsWaitFollowsTheGetlogCommandAndEndsWithIt) {
    service.m_script["list -rescan:0"] = kCompleted;
    connection->Connect();
    ASSERT_TRUE(pumpUntil([&] { return connection->State() == stateReady; }, 20s));
    int count = connection->GetLog(true);
    ASSERT_EQ(count, 1);
    CCountedRef<CControlCommand> last = connection->LastQueued();
    service.m_script["getlog"] = "200 Completed.\r\nLogFilename=\"a.log\"\r\nLogSize=\"4\"\r\n\r\nabcd\r\n\r\n\r\n";
    bool cancelled = true;
    std::vector<CCountedRef<CControlCommand>> done = RunWaitForCommands(nullptr, *connection, count, true, &cancelled);
    EXPECT_FALSE(cancelled);
    ASSERT_EQ(done.size(), 1u);
    ASSERT_TRUE(done[0]);
    EXPECT_EQ(done[0].Get(), last.Get());
    EXPECT_EQ(done[0]->m_nReplyCode, 200);
}

TEST_F(WaitDialogTest, TheServicesCloseDuringTheWaitEndsIt) {
    service.m_defaultReply.clear();  // the login is never answered
    m_duringWait = [this] {
        if (Received("login") && service.Connected()) service.CloseClient();
    };
    connection->Connect();
    EXPECT_EQ(OpenWaitDialog(), nullptr);
    ASSERT_EQ(frame.m_errors.size(), 1u);
    EXPECT_NE(frame.m_errors[0].find("<360>"), std::string::npos) << frame.m_errors[0];
    EXPECT_FALSE(connection->IsLoggedOn());
    EXPECT_TRUE(pumpUntil([&] { return connection->State() == stateClosed; }));
}

struct CancelCase {
    const char* name;
    int answer;              // the button of the question
    bool completeDuringQuestion;  // the login's reply arrives while the question is open
    bool expectCancelled;
    int expectLoginCode;
};

class WaitCancelTest : public WaitDialogTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(WaitCancelTest, CancelAsksThenFailsTheQueuedCommandsOnlyWhileTheWorkRuns) {
    const CancelCase& c = GetParam();
    service.m_defaultReply.clear();  // answered below, by hand
    frame.m_answer = c.answer;
    frame.m_onQuestion = [&] {
        if (!c.completeDuringQuestion) return;
        service.Send(kCompleted);
        // The work ends while the question is open.
        CWaitDlg* dialog = OpenWaitDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return dialog->IsDone(); }, 20s));
    };
    m_duringWait = [&] {
        if (!Received("login")) return;
        if (!m_pressed) {
            PressCancel();
            // Declined: the service answers after all.
            if (!c.completeDuringQuestion && c.answer != kMsgResultYes) service.Send(kCompleted);
        }
    };
    int count = connection->Login(true);
    ASSERT_EQ(count, 3);
    bool cancelled = !c.expectCancelled;
    std::vector<CCountedRef<CControlCommand>> done = RunWaitForCommands(nullptr, *connection, count, false, &cancelled);
    EXPECT_EQ(OpenWaitDialog(), nullptr);
    ASSERT_EQ(frame.m_questions.size(), 1u);
    EXPECT_EQ(frame.m_questions[0], LoadPackString(349));
    EXPECT_EQ(cancelled, c.expectCancelled);
    ASSERT_EQ(done.size(), 3u);
    for (const auto& command : done) ASSERT_TRUE(command);
    EXPECT_EQ(done[2]->m_nKind, kindLogin);
    EXPECT_EQ(done[2]->m_nReplyCode, c.expectLoginCode);
    if (c.expectCancelled) {
        EXPECT_EQ(connection->State(), stateClosed);
    } else {
        EXPECT_NE(connection->State(), stateClosed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WaitCancelTest,
    ::testing::Values(CancelCase{"Yes", kMsgResultYes, false, true, 105},
                      CancelCase{"No", 7, false, false, 200},
                      CancelCase{"YesAfterTheWorkFinished", kMsgResultYes, true, false, 200},
                      CancelCase{"NoAfterTheWorkFinished", 7, true, false, 200}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST_F(WaitDialogTest, EnterDoesNotCloseAndTheCloseBoxAsksTheQuestion) {
    service.m_defaultReply.clear();
    frame.m_answer = 7;  // No
    int step = 0;
    m_duringWait = [&] {
        if (!Received("login")) return;
        CWaitDlg* dialog = OpenWaitDialog();
        if (step == 0) {
            wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
            ok.SetEventObject(dialog);
            dialog->ProcessWindowEvent(ok);
            step = 1;
        } else if (step == 1) {
            EXPECT_TRUE(frame.m_questions.empty());
            dialog->Close();
            step = 2;
        } else if (step == 2) {
            EXPECT_EQ(frame.m_questions.size(), 1u);
            service.Send(kCompleted);
            step = 3;
        }
    };
    int count = connection->Login(true);
    bool cancelled = true;
    std::vector<CCountedRef<CControlCommand>> done = RunWaitForCommands(nullptr, *connection, count, false, &cancelled);
    EXPECT_EQ(step, 3);
    EXPECT_FALSE(cancelled);
    ASSERT_EQ(done.size(), 3u);
    ASSERT_TRUE(done[2]);
    EXPECT_EQ(done[2]->m_nReplyCode, 200);
}

// A progress dialog whose worker thread cannot be started.
class NoThreadWaitDlg : public CProgressWaitDlg {
public:
    using CProgressWaitDlg::CProgressWaitDlg;

protected:
    std::thread StartWorker(std::function<void()>) override {
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
    }
};

TEST_F(WaitDialogTest, AWorkerThatCannotStartEndsTheDialogWithAnError) {
    service.m_defaultReply.clear();
    RecordedErrors errors;
    int count = connection->Login(true);
    NoThreadWaitDlg dialog(*connection, count, nullptr);
    dialog.ShowModal();
    EXPECT_FALSE(dialog.IsDone());
    EXPECT_FALSE(dialog.IsCancelled());
    ASSERT_EQ(errors.messages().size(), 1u);
    EXPECT_EQ(errors.messages()[0], CSysError(EAGAIN).GetMessage(true));
    EXPECT_TRUE(frame.m_questions.empty());
}

TEST(WaitProgressTest, TheLogsBarIsTheShareOfTheAnnouncedSizeThatArrived) {
    struct Case {
        std::uint64_t received, announced;
        int position;
    } cases[] = {
        {250, 1000, 25}, {0, 1000, 0}, {999, 1000, 99}, {1000, 1000, 100}, {5000, 1000, 100},
        {50, 0, 50},     {300, 0, 100}, {~0ull - 1, ~0ull, 99}, {~0ull, 3, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CCommandWaitDlg::ProgressOf(c.received, c.announced), c.position)
            << c.received << " of " << c.announced;
}

TEST(WaitProgressTest, TheBarCreepsWithinACommandsShareByAtMostOnePerStep) {
    const double step = 100.0 / 3;
    double pos = 0;  // the first wait starts at 0, shown as 1
    double before = pos;
    for (int i = 0; i < 200; ++i) {
        pos = CProgressWaitDlg::StepPosition(pos, step);
        ASSERT_GT(pos, before);
        ASSERT_LE(pos - before, 1.0);
        ASSERT_LT(pos, step);
        before = pos;
    }
    EXPECT_EQ(static_cast<int>(pos), 33);
    // Inside the second command's share it creeps towards 66.6.
    EXPECT_NEAR(CProgressWaitDlg::StepPosition(2 * step - 0.3, step), 2 * step - 0.29, 1e-9);
}

}  // namespace
}  // namespace vantrell::test
