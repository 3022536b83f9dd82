// The emulated camera's PTP/IP responder: start and stop, the servers beside it, scripts, runtime switches
// and the session state. A socket is only ever closed after its thread has been joined; everything else
// that wants a channel gone shuts it down, which wakes any blocked read or write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "emulator/camera_impl.h"

namespace emu {

// Takes the listener as far as listening and the wake pipe before it changes any running state, so
// a failure on the way closes what was opened and leaves started_ false. A second call while
// running changes nothing and returns true.
bool Camera::Impl::start() {
    if (started_) return true;
    CameraConfig c = config();
    in_addr a{};
    // inet_pton takes only dotted IPv4 text, so a host name or an empty address fails here, before
    // there is a socket to close.
    if (inet_pton(AF_INET, c.address.c_str(), &a) != 1) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen() because accepted sockets inherit the size, and TCP settles the window
    // scale during the handshake.
    if (c.receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.receiveBufferBytes, sizeof c.receiveBufferBytes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(c.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
    }
    // With c.port 0 the kernel picks the port at bind(), so the real one is read back for
    // ptpipPort().
    socklen_t sl = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        port_ = ntohs(sa.sin_port);
        nextConnNumber_ = c.firstConnectionNumber;
    }
    // The descriptor and flags are in place before either thread starts. Clearing stopping_ lets a
    // stopped camera start again.
    listenFd_ = fd;
    stopping_ = false;
    started_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    scheduleThread_ = std::thread([this] { scheduleLoop(); });
    return true;
}

void Camera::Impl::stop() {
    if (!started_) return;
    {
        // Setting the flag under stopMu_ means a thread that checks it under that lock before
        // waiting on stopCv_ cannot miss the notify.
        std::lock_guard<std::mutex> lk(stopMu_);
        stopping_ = true;
        stopCv_.notify_all();
    }
    char x = 1;
    if (::write(wake_[1], &x, 1) < 0) {
        // The accept loop also polls with a time-out, so a lost wake-up only delays it.
    }
    acceptThread_.join();
    scheduleThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<ConnPtr> conns;
    {
        // The sockets are shut down under mu_, but the joins below run without it, so a connection
        // thread that needs mu_ to finish does not deadlock with stop().
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& c : conns_) c->shutdownSocket();
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        if (c->thread.joinable()) c->thread.join();
        // A sender holding sendMu finds either the open descriptor or -1, never a number the
        // system has since given to another file.
        std::lock_guard<std::mutex> lk(c->sendMu);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    started_ = false;
    notifyRecording();
}

// ---------------------------------------------------------------------------------------------------

Camera::Camera(CameraConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// before impl_ goes.
Camera::~Camera() {
    stop();
}

bool Camera::start() {
    if (impl_->started_) return true;
    if (!impl_->start()) return false;
    for (size_t i = 0; i < impl_->servers_.size(); ++i) {
        // If server 2 fails, the loop stops 1 and then 0; the failed one gets no stop() call. The
        // responder goes down last.
        if (impl_->servers_[i]->start(*this)) continue;
        while (i-- > 0) impl_->servers_[i]->stop();
        impl_->stop();
        return false;
    }
    return true;
}

void Camera::stop() {
    if (!impl_->started_) return;
    // Reverse of the start order. The test comes before the decrement, so three servers give 2, 1,
    // 0 and an empty list gives no pass, although size_t is unsigned.
    for (size_t i = impl_->servers_.size(); i-- > 0;) impl_->servers_[i]->stop();
    impl_->stop();
}

// Only start() starts servers, so one added while the camera runs stays unstarted until the next
// stop and start.
void Camera::addServer(std::unique_ptr<SideServer> server) {
    impl_->servers_.push_back(std::move(server));
}

SideServer* Camera::server(const std::string& name) const {
    for (const auto& s : impl_->servers_)
        if (name == s->name()) return s.get();
    return nullptr;
}

uint16_t Camera::serverPort(const std::string& name) const {
    SideServer* s = server(name);
    return s ? s->port() : 0;
}

uint16_t Camera::ptpipPort() const {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    return impl_->port_;
}

CameraConfig Camera::config() const {
    return impl_->config();
}

const std::string& Camera::address() const {
    return impl_->cfg_.address;
}

void Camera::setAnswer(uint16_t code, Answer answer) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->answers_[code] = std::move(answer);
}

void Camera::setHandler(uint16_t code, Handler handler) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->handlers_[code] = std::move(handler);
}

void Camera::pushAnswer(uint16_t code, Answer answer) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->queued_[code].push_back(std::move(answer));
}

void Camera::clearScript(uint16_t code) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->queued_.erase(code);
    impl_->handlers_.erase(code);
    impl_->answers_.erase(code);
}

void Camera::setFaults(const Faults& faults) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu_);
        impl_->cfg_.faults = faults;
    }
    // Wakes a reader held back by the old faults.
    std::lock_guard<std::mutex> lk(impl_->stopMu_);
    // Raised after the new faults are stored and mu_ is released, so a reader that sees the new
    // generation also finds the new faults.
    ++impl_->faultGeneration_;
    impl_->stopCv_.notify_all();
}

Faults Camera::faults() const {
    return impl_->faults();
}

void Camera::setInitReply(InitReply reply, uint32_t reason) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.initReply = reply;
    impl_->cfg_.initFailReason = reason;
}

void Camera::setEventInitReply(InitReply reply, uint32_t reason) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.eventInitReply = reply;
    impl_->cfg_.eventInitFailReason = reason;
}

void Camera::setPairingDelay(uint32_t ms) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.pairingDelayMs = ms;
}

void Camera::setSessionAlreadyOpen(bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu_);
    impl_->cfg_.sessionAlreadyOpen = on;
}

bool Camera::sessionOpen() const {
    ConnPtr c = impl_->liveCommand();
    return c && c->sessionOpen;
}

uint32_t Camera::lastSessionId() const {
    return impl_->lastSessionId_;
}

}  // namespace emu
