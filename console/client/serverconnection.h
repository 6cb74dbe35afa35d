// CServerConnection: a node of the tree (a service the console manages, below the Connections folder)
// and the client of that service's control connection on port m_nPort + 1.
//
// Threads: everything runs on the user-interface thread (queueing, the pump, socket events, replies,
// the tree) except WaitCompleted, which a wait dialog's worker thread calls. m_queueLock guards
// m_nState, m_queue and m_completed and is re-entrant: reply handlers queue and pump from inside a
// socket event. The socket is a non-blocking POSIX socket watched by the client's CEventLoop.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>

#include "console/client/controlcommand.h"
#include "console/client/deviceparams.h"
#include "console/client/eventloop.h"
#include "console/model/treenode.h"

class CDeviceNode;
class CHostResolver;
struct addrinfo;

enum ConnectionState : int {
    stateClosed = 0,
    stateConnecting = 1,
    stateReady = 2,
    stateBusy = 3,
    stateClosing = 4,
};

// Without a byte from the service for this long while connecting or awaiting a reply, the front
// command fails with ETIMEDOUT.
constexpr std::chrono::seconds kReplyTimeout{60};

class CServerConnection : public CTreeNode, private CSocketEvents {
public:
    CServerConnection();
    ~CServerConnection() override;

    // Tree side.
    std::string GetName() const override;
    void OnAdd() override;
    void OnRemove() override;
    void LoadContextMenu(CNodeMenu& menu) override;
    bool IsCommandEnabled(int commandId) const override;
    void Load(pugi::xml_node element) override;
    void Save(pugi::xml_node parent) override;
    void UpdateImage() override;
    void Refresh() override;
    void OnProperties() override;
    void OnViewLog() override;
    // Takes a new host and port (1 to 65534) for the next connect, for the properties dialog. Refused
    // (false, nothing changed) while the connection is not closed: its socket still talks to the old
    // address, and its device ids belong to that service.
    bool SetAddress(const std::string& host, int port);
    // The device child named exactly name, or null.
    CDeviceNode* FindDevice(const std::string& name) const;

    // Queueing operations: each returns the number of commands queued (what a wait dialog waits for).
    // Login queues nothing and returns 0 when the user name or password cannot be sent.
    int Login(bool waited);
    int Logoff(bool waited);
    int List(int rescan);
    int AddDeviceCommand(const std::string& arguments, bool waited);
    int RemoveDeviceCommand(const std::string& deviceId, bool waited);
    int GetLog(bool waited);
    // device is a CDeviceNode of this connection.
    int Statistics(const CCountedRef<CTreeNode>& device, bool waited);

    // User operations.
    void Connect();
    void DisconnectCommand();

    void PumpCommands();
    // Worker thread of a wait dialog: the next completed waited command (blocks until one completes);
    // empty when none could be taken within limit.
    CCountedRef<CControlCommand> WaitCompleted(
        std::chrono::milliseconds limit = std::chrono::milliseconds::max());
    // Fails every queued command (105 with string 208) and closes the connection.
    void FailAll();
    // Handles a completed command's reply (state untouched), then pumps.
    void DispatchReply(const CCountedRef<CControlCommand>& command);
    // The last queued command (what the log's wait dialog follows); empty when none.
    CCountedRef<CControlCommand> LastQueued();
    int State() const;
    bool IsLoggedOn() const { return m_bLoggedOn; }
    int SocketFd() const { return m_socket; }

    std::string m_strHost;
    int m_nPort = 3260;
    bool m_bAnonymous = false;
    std::string m_strUserName;
    std::string m_strPassword;  // in memory only: never saved, logged or shown
    std::set<CDeviceParams, CDeviceParams::Less> m_deviceRecords;

private:
    void OnSocketEvents(int fd, short revents) override;
    void OnTick(std::chrono::steady_clock::time_point now) override;

    int Queue(CControlCommand* command);
    void StartConnect();
    void OnResolved();
    void ConnectTo(const addrinfo* address);
    void FailConnect(const std::string& text);
    void StartDisconnect();
    void SendCurrent(const CCountedRef<CControlCommand>& front);
    void OnConnect(int error);
    void OnReceive();
    void OnSend();
    void OnClose();
    void OnSocketError(int error);
    // Fails the front command with text, then every other one.
    void OnSocketFailure(const std::string& text);
    void Panic();
    void CompleteCommand(const CCountedRef<CControlCommand>& command);
    // The front command left the queue: removes it and completes it.
    CCountedRef<CControlCommand> PopFront();
    // Feeds one piece of received bytes (up to and including a '\n') to the front command; false when
    // the parser refused a line (the connection was failed).
    bool ReceivePiece(const char* data, std::size_t length);
    void SetState(int state);
    void CloseSocket();
    void WatchSocket();
    void Touch();

    void OnLoginReply(const CControlCommand& command);
    void OnListReply(const CControlCommand& command);
    void OnAddReply(const CControlCommand& command);
    void OnStatisticsReply(const CControlCommand& command);
    void ParseDeviceRecords(const CControlCommand& command, bool full);
    void EmitRecord(CDeviceParams& record, bool full, std::vector<CTreeNode*>& candidates);
    void PostError(unsigned stringId, long flags, const std::string& inner);

    mutable std::recursive_mutex m_queueLock;
    int m_nState = stateClosed;                         // guarded by m_queueLock
    std::deque<CCountedRef<CControlCommand>> m_queue;   // guarded by m_queueLock; front is in flight
    std::deque<CCountedRef<CControlCommand>> m_completed;  // guarded by m_queueLock
    std::counting_semaphore<0x7FFFFFFF> m_completedSemaphore{0};
    int m_socket = -1;
    std::shared_ptr<CHostResolver> m_resolver;  // while a host name is resolved
    CEventLoop* m_loop = nullptr;
    std::string m_sendBuffer;
    std::chrono::steady_clock::time_point m_lastByte{};
    bool m_bLoggedOn = false;  // the service accepted the login of this connection
};
