#include "gui_test_main.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>

#include "console/app/quitsignals.h"
#include "console/core/error.h"
#include "service_process.h"
#include "xvfb_server.h"

namespace vantrell::test {

namespace {

std::vector<std::string> g_recorded;

int RecordError(const CError& error, long)
{
    g_recorded.push_back(error.GetMessage(true));
    return 0;
}

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& condition,
                  const wxString& message)
{
    ADD_FAILURE() << "wx assertion failed: " << file.utf8_string() << ":" << line << " in "
                  << func.utf8_string() << ": " << condition.utf8_string() << " " << message.utf8_string();
}

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};


}  // namespace

RecordedErrors::RecordedErrors()
{
    g_recorded.clear();
    SetErrorReporter(RecordError);
}

RecordedErrors::~RecordedErrors() { SetErrorReporter(nullptr); }

const std::vector<std::string>& RecordedErrors::messages() const { return g_recorded; }

void saveScreenshot()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr)
        return;
    pumpEvents();
    wxScreenDC screen;
    wxSize size = screen.GetSize();
    wxBitmap bitmap(size);
    wxMemoryDC memory(bitmap);
    memory.Blit(0, 0, size.x, size.y, &screen, 0, 0);
    memory.SelectObject(wxNullBitmap);
    std::error_code ignored;
    std::filesystem::create_directories("screenshots", ignored);
    bitmap.SaveFile(wxString::Format("screenshots/%s.%s.png", test->test_suite_name(), test->name()),
                    wxBITMAP_TYPE_PNG);
}

void pumpEvents()
{
    for (int i = 0; i < 10; ++i) {
        wxYield();
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        wxYield();
        wxTheApp->ProcessPendingEvents();
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vantrell::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Quit signals are blocked before any thread exists, as the program does.
    BlockQuitSignals();
    vantrell::test::XvfbServer xvfb;
    vantrell::test::TempFolder home;
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    if (!xvfb.start()) {
        std::fprintf(stderr, "can't start Xvfb: %s\n", xvfb.error().c_str());
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_STATE_HOME", home.file("state").c_str(), 1);

    wxApp::SetInstance(new vantrell::test::TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "can't start the toolkit\n");
        return 1;
    }
    wxSetAssertHandler(vantrell::test::FailOnAssert);
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr)
        wxImage::AddHandler(new wxPNGHandler);
    int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
