// Test doubles for the console's frame and a bounded driver of the client's poll loop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "console/client/eventloop.h"
#include "console/client/serverconnection.h"
#include "console/model/modelframe.h"
#include "console/model/treenode.h"

namespace console_test {

// Runs the loop in short steps until done() holds or the limit passes; returns done().
bool RunUntil(CPollLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Strings are "<id>", so a test sees which string was used.
class FakeFrame : public CModelFrame {
public:
    explicit FakeFrame(CPollLoop& loop) : m_loop(loop) {}
    std::string LoadString(unsigned id) override { return "<" + std::to_string(id) + ">"; }
    void PostErrorNotice(CErrorPtr error, long flags) override;
    int AskQuestion(const std::string& text, long flags) override;
    bool AskLogin(CServerConnection& connection, std::string& userName, std::string& password) override;
    // A worker thread takes the completed commands while this thread runs the loop, as the wait
    // dialog does; with cancelWhen, the cancel is confirmed (the queued commands fail) once it holds.
    std::vector<CCountedRef<CControlCommand>> WaitForCommands(CServerConnection& connection, int count,
                                                              bool followLast, bool* cancelled) override;
    void OpenDocument(const std::string& path) override { m_opened.push_back(path); }
    void ShowOptions() override { ++m_optionsShown; }
    void RunAddDeviceWizard(CServerConnection&) override {}
    void RunAddConnection(CConnectionsNode&) override {}
    void RunConnectionProperties(CServerConnection&) override {}

    CPollLoop& m_loop;
    std::vector<std::string> m_errors;  // each posted error's full message
    std::vector<long> m_errorFlags;
    std::vector<std::string> m_questions;
    int m_answer = kMsgResultOk;
    std::function<void()> m_onQuestion;  // runs while the question is open
    bool m_loginOk = true;
    std::string m_loginUser, m_loginPassword;
    std::function<void()> m_duringWait;   // runs at every step of a wait
    std::function<bool()> m_cancelWhen;   // confirms a cancel once it holds
    std::vector<std::string> m_opened;
    int m_optionsShown = 0;
    int m_waits = 0;
};

// Records every notification as "added <name>", "removed <name>", "changed <name>".
class RecordingObserver : public CTreeNodeObserver {
public:
    void OnNodeAdded(CTreeNode* node) override { m_events.push_back("added " + node->GetName()); }
    void OnNodeRemoved(CTreeNode* node) override { m_events.push_back("removed " + node->GetName()); }
    void OnNodeChanged(CTreeNode* node) override { m_events.push_back("changed " + node->GetName()); }
    std::vector<std::string> m_events;
};

// Installs a frame and a loop for one test and removes them again.
struct ScopedClientEnvironment {
    ScopedClientEnvironment(CModelFrame* frame, CEventLoop* loop) {
        SetModelFrame(frame);
        SetClientEventLoop(loop);
    }
    ~ScopedClientEnvironment() {
        SetModelFrame(nullptr);
        SetClientEventLoop(nullptr);
    }
};

}  // namespace console_test
