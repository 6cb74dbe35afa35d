// getlog on a connected socket pair: the header, the text with CR dropped, empty lines sent as a
// blank, and the closing empty line also when the log's last line is still being written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "controlconnection.h"
#include "runoptions.h"

namespace {

class GetLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vantrell-getlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        mkdir((folder + "/logs").c_str(), 0755);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ServiceValues& values = serviceValues();
        values.programFolder = folder + "/";
        values.logFolder = "logs/";
    }
    void TearDown() override
    {
        serviceValues().logFileName.clear();
        if (fds[1] >= 0)
            ::close(fds[1]);
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    void writeLog(const std::string& text)
    {
        serviceValues().logFileName = "vantrell.2026-01-01.00-00-00.log";
        FILE* f = std::fopen((folder + "/logs/" + serviceValues().logFileName).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // Runs the command on a connection over fds[0] and returns everything it sent.
    std::string run(const char* line)
    {
        // The reader runs while the command sends, so a reply larger than the socket buffer fits.
        std::string out;
        std::thread reader([&] {
            char buffer[65536];
            for (int i = 0; i < 100000; ++i) {
                ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                out.append(buffer, size_t(n));
            }
        });
        {
            sockaddr_in peer{};
            ControlConnection connection(nullptr, fds[0], peer);
            connection.setAuthenticated(true);
            connection.dispatch(line);
        }   // closes fds[0]
        fds[0] = -1;
        reader.join();
        return out;
    }

    std::string folder;
    int fds[2] = {-1, -1};
};

TEST_F(GetLog, WithoutLogFile)
{
    EXPECT_EQ(run("getlog"), "104 Command rejected by the server.\r\n\r\nLog hasn't been redirected to file.\r\n\r\n");
}

TEST_F(GetLog, MissingFile)
{
    serviceValues().logFileName = "gone.log";
    EXPECT_EQ(run("getlog"), "104 Command rejected by the server.\r\n\r\nFile not found.\r\n\r\n");
}

TEST_F(GetLog, EmptyLinesBecomeBlanks)
{
    writeLog("one\r\n\ntwo\n");
    EXPECT_EQ(run("getlog"), "200 Completed.\r\nLogFilename=\"vantrell.2026-01-01.00-00-00.log\"\r\nLogSize=\"10\"\r\n\r\n"
                             "one\r\n \r\ntwo\r\n\r\n");
}

TEST_F(GetLog, UnfinishedLastLineIsEndedBeforeTheClosingLine)
{
    writeLog("first\nstill writ");
    std::string reply = run("getlog");
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "first\r\nstill writ\r\n\r\n");
}

TEST_F(GetLog, LargeLogIsSentWhole)
{
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i) + "\n";
    writeLog(text);
    std::string reply = run("getlog");
    EXPECT_NE(reply.find("LogSize=\"" + std::to_string(text.size()) + "\""), std::string::npos);
    EXPECT_NE(reply.find("\r\nline 19999\r\n\r\n"), std::string::npos);
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, text.size() + 20000 + 2);
}

}  // namespace
