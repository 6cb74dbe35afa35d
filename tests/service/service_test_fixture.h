// A test fixture around the real service: a temporary folder, the service process and a logged-in
// client of its control port, and the service stopped (its exit status checked) at the end.
#pragma once

#include "control_client.h"
#include "service_process.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrell::test {

class ServiceTest : public ::testing::Test {
protected:
    // Starts the service, connects to its control port and logs in. Call under ASSERT_NO_FATAL_FAILURE
    // where the rest depends on it.
    void startAndLogIn(const ServiceOptions& options)
    {
        ASSERT_TRUE(service.start(options)) << service.log();
        ASSERT_TRUE(control.connect(service.controlPort()));
        control.readBanner();
        ASSERT_EQ(control.command("login").status, 200);
    }
    // The URL of LUN 0 of a target of the service.
    std::string targetUrl(const std::string& target) const
    {
        return "iscsi://127.0.0.1:" + std::to_string(service.port()) + "/" + target + "/0";
    }
    void TearDown() override
    {
        control.close();
        if (service.running()) {
            EXPECT_EQ(service.stop(), 0) << service.log();
        }
    }

    TempFolder folder;
    ServiceProcess service{folder};
    ControlClient control;
};

}  // namespace vantrell::test
