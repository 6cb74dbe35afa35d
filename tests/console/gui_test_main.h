// In-process tests of the console's windows: the test program starts its own X server and the
// toolkit before the tests run, and every toolkit assertion fails the running test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class CError;

namespace vantrell::test {

// Runs the toolkit's pending events until condition holds or limit passes.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the pending events for a moment, so that simulated input reaches its window.
void pumpEvents();
// Saves the screen for people: screenshots/<suite>.<test>.png in the test's working folder (the
// build's tests folder).
void saveScreenshot();

// Errors that reached ReportError while a RecordedErrors lives (instead of a message box).
class RecordedErrors {
public:
    RecordedErrors();
    ~RecordedErrors();
    const std::vector<std::string>& messages() const;
};

}  // namespace vantrell::test
