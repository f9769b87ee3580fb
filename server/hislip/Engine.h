#pragma once
// The HiSLIP server's protocol, without sockets: connections come in as ids and bytes, messages and
// close decisions go out through a Transport. Initialize and AsyncInitialize pair two connections into
// a session by its id; the session runs in synchronized mode, one message at a time.

#include "HislipBackend.h"
#include "Framing.h"

#include <deque>
#include <map>
#include <memory>

namespace hislip {

class Transport
{
public:
    virtual ~Transport() = default;
    virtual void send(ConnectionId connection, const QByteArray &bytes) = 0;
    // Close after what was sent; the engine has forgotten the connection already.
    virtual void close(ConnectionId connection) = 0;
};

class Engine
{
public:
    Engine(Backend &backend, Transport &transport, quint64 maxMessageSize = kDefaultMaxMessageSize);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    void opened(ConnectionId connection);
    void received(ConnectionId connection, const char *data, qsizetype size);
    void received(ConnectionId connection, const QByteArray &bytes)
    {
        received(connection, bytes.constData(), bytes.size());
    }
    // The peer or the server closed it: its session and the session's other channel end too.
    void closed(ConnectionId connection);

    // What a connection over the server's limit gets before it is closed.
    static QByteArray refusal();

    // The other channel of the connection's session, or 0.
    ConnectionId peerOf(ConnectionId connection) const;

    int connectionCount() const { return int(connections_.size()); }
    int sessionCount() const { return int(sessions_.size()); }

private:
    enum class Role { Unknown, Sync, Async };
    struct Connection
    {
        Reader reader;
        Role role = Role::Unknown;
        quint16 session = 0;
    };
    struct Pending
    {
        quint32 messageId;
        QByteArray bytes;
    };
    struct Session
    {
        quint64 serial = 0;
        int sw = -1;
        ConnectionId sync = 0;
        ConnectionId async = 0;
        bool paired = false;
        quint64 peerMax = ~quint64(0);
        QByteArray assembling;
        bool overflow = false;
        std::deque<Pending> queue;
        bool busy = false;
        bool pumping = false;
        quint32 generation = 0;
        bool lockPending = false;
    };

    void dispatch(ConnectionId id, const Message &m);
    void onUnknown(ConnectionId id, const Message &m);
    void onSync(Session &s, const Message &m);
    void onAsync(Session &s, const Message &m);
    void unrecognized(ConnectionId id, const Message &m);
    void fatal(ConnectionId id, quint8 code, const QByteArray &text);
    void endSession(quint16 sid, ConnectionId alreadyClosed);
    void pump(quint16 sid);
    void finished(quint16 sid, quint64 serial, quint32 generation, quint32 messageId, const Exchange &r);
    void sendReply(Session &s, quint32 messageId, const QByteArray &reply);
    Session *find(quint16 sid, quint64 serial);
    quint16 newSessionId();

    Backend &backend_;
    Transport &transport_;
    quint64 max_;
    std::map<ConnectionId, Connection> connections_;
    std::map<quint16, Session> sessions_;
    quint16 lastSessionId_ = 0;
    quint64 serials_ = 0;
    std::shared_ptr<bool> alive_;
};

} // namespace hislip
