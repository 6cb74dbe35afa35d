#include "console/client/tests/fakeframe.h"

#include <atomic>
#include <thread>

namespace console_test {

bool RunUntil(CPollLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        loop.RunOnce(std::chrono::milliseconds(5));
    }
    return true;
}

void FakeFrame::PostErrorNotice(CErrorPtr error, long flags) {
    m_errors.push_back(error->GetMessage(true));
    m_errorFlags.push_back(flags);
}

int FakeFrame::AskQuestion(const std::string& text, long) {
    m_questions.push_back(text);
    if (m_onQuestion) m_onQuestion();
    return m_answer;
}

bool FakeFrame::AskLogin(CServerConnection&, std::string& userName, std::string& password) {
    if (!m_loginOk) return false;
    userName = m_loginUser;
    password = m_loginPassword;
    return true;
}

std::vector<CCountedRef<CControlCommand>> FakeFrame::WaitForCommands(CServerConnection& connection, int count,
                                                                     bool, bool* cancelled) {
    ++m_waits;
    std::vector<CCountedRef<CControlCommand>> collected(static_cast<std::size_t>(count > 0 ? count : 0));
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (auto& entry : collected) entry = connection.WaitCompleted(std::chrono::seconds(30));
        finished = true;
    });
    bool wasCancelled = false;
    RunUntil(m_loop, [&] {
        if (m_duringWait) m_duringWait();
        if (!wasCancelled && m_cancelWhen && m_cancelWhen() && !finished) {
            // A confirmed cancel fails what is queued, so every awaited command completes.
            wasCancelled = true;
            connection.FailAll();
        }
        return finished.load();
    }, std::chrono::seconds(40));
    worker.join();
    if (cancelled != nullptr) *cancelled = wasCancelled;
    return collected;
}

}  // namespace console_test
