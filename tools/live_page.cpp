/*
 * Serves live camera pictures to browsers over a small HTTP server. One thread accepts connections
 * and starts a worker thread for each, which answers requests in turn or stays in a stream until
 * it ends. Producers call publish, which replaces a camera's newest frame under mutex_ and wakes
 * the streams; the workers copy that frame under the lock and send it after releasing it. The
 * number of channels must be settled before start, because workers read it without the lock. stop
 * ends the accept thread first, then shuts down the open sockets and joins the workers.
 */
#include "tools/live_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tools/json.h"

namespace tsptp {

namespace {

constexpr char kBoundary[] = "tsptpframe";
constexpr char kPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tsptp live view</title></head>\n"
    "<body style=\"margin:0;background:#000\"><img id=\"live\" src=\"/stream\" alt=\"live "
    "view\"></body></html>\n";

// The grid: one cell a camera, each fetching its camera's newest picture again as soon as it has shown
// one (30 ms apart at most once the picture stops changing), the names, rates and failures from
// /cameras.json twice a second. Camera texts only ever go in through textContent.
constexpr char kGridHead[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tsptp live view</title><style>\n"
    "body{margin:0;background:#111;color:#ddd;font:14px sans-serif}\n"
    "#grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(240px,1fr));gap:6px;padding:6px}\n"
    ".cam img{width:100%;aspect-ratio:4/3;background:#000;display:block;object-fit:contain}\n"
    ".cam.failed img{opacity:.3}.cam.failed .state{color:#f66}\n"
    "</style></head><body><div id=\"grid\"></div><script>\n"
    "const count=";
// The leading semicolon closes the "const count=" that ends kGridHead, once gridPage has put the
// number between them. A failed fetch is swallowed and tried again after the pause; a cell's loop
// ends only when poll has marked it failed. The old object URL is revoked once a new one replaces
// it, or the browser would keep every picture in memory.
constexpr char kGridScript[] =
    ";\nconst grid=document.getElementById('grid'),cells=[];\n"
    "async function pictures(k){const cell=cells[k];\n"
    " while(!cell.failed){\n"
    "  try{const r=await fetch('/camera/'+k+'.jpg',{cache:'no-store'});\n"
    "   if(r.ok){const seq=r.headers.get('X-Frame'),blob=await r.blob();\n"
    "    if(seq!==cell.c.dataset.frame){const u=URL.createObjectURL(blob);cell.img.src=u;\n"
    "     if(cell.url)URL.revokeObjectURL(cell.url);cell.url=u;cell.c.dataset.frame=seq;continue;}}\n"
    "  }catch(e){}\n"
    "  await new Promise(f=>setTimeout(f,30));}}\n"
    "for(let k=0;k<count;k++){const c=document.createElement('div');c.className='cam';c.id='cam'+k;\n"
    " c.dataset.frame='0';const img=document.createElement('img');img.alt='camera '+(k+1);\n"
    " const name=document.createElement('div');name.className='name';name.textContent='camera '+(k+1);\n"
    " const state=document.createElement('div');state.className='state';state.textContent='connecting';\n"
    " c.append(img,name,state);grid.append(c);cells.push({c,img,name,state,url:null,failed:false});\n"
    " pictures(k);}\n"
    "async function poll(){try{const r=await fetch('/cameras.json',{cache:'no-store'});\n"
    " (await r.json()).forEach((s,k)=>{const cell=cells[k];if(!cell)return;\n"
    "  if(s.name)cell.name.textContent=s.name;\n"
    "  if(s.failed){cell.failed=true;cell.c.classList.add('failed');cell.state.textContent='failed: "
    "'+s.failed;}\n"
    "  else if(s.frames>0)cell.state.textContent=s.fps.toFixed(1)+' fps';});\n"
    " }catch(e){}setTimeout(poll,500);}\n"
    "poll();\n</script></body></html>\n";

// An array rather than a pointer, so sizeof gives its length; the sender takes one off for the
// closing zero byte.
const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// "/camera/K.jpg" or "/camera/K/stream" of a camera below count: K, else -1.
long cameraOf(const std::string& path, const char* tail, size_t count) {
    const std::string prefix = "/camera/";
    const size_t tailSize = std::strlen(tail);
    // The length test comes first so that the subtraction cannot wrap and prefix and tail cannot
    // share characters: "/camera/stream" has 14, fewer than the 8 + 7 needed, and is turned down.
    if (path.size() <= prefix.size() + tailSize || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - tailSize, tailSize, tail) != 0)
        return -1;
    const std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - tailSize);
    // At most six digits, so stol can neither overflow nor throw. With three cameras
    // "/camera/2.jpg" gives 2, while "/camera/3.jpg" gives -1.
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const long k = std::stol(digits);
    return static_cast<size_t>(k) < count ? k : -1;
}

// Takes a copy to lower its case, as HTTP header names ignore case. The line break in the search
// text ties the match to the start of a header line.
bool hasCloseHeader(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head.find("\r\nconnection: close") != std::string::npos;
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a client
// that has gone into an error return; otherwise SIGPIPE could end the whole program.
bool sendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool sendText(int fd, const std::string& s) {
    return sendAll(fd, s.data(), s.size());
}

}  // namespace

LivePage::~LivePage() {
    stop();
}

// At least one channel is kept because "/stream" and "/frame.jpg" use camera 0 without a range
// check. The channels are replaced without the lock, and frames or names set before are dropped.
void LivePage::showCameras(size_t count) {
    grid_ = true;
    channels_ = std::vector<Channel>(std::max<size_t>(count, 1));
}

bool LivePage::start(const std::string& address, uint16_t port, std::string* error) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "'" + address + "' is not an IPv4 address";
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // With port 0 the system picks a free port; asking the socket back makes port() report the
    // real one.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    listenFd_ = fd;
    // Must be set before the thread starts, or acceptLoop could see false and return at once.
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void LivePage::stop() {
    // The exchange lets only one caller do the work; a second stop, such as the destructor's,
    // returns here.
    if (!running_.exchange(false)) return;
    changed_.notify_all();
    // Joined before the workers are collected, so none can be added afterwards, and before the
    // listening socket it polls is closed.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutting a socket down makes a worker blocked in send or recv return. The descriptor
        // itself is closed by its worker.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    changed_.notify_all();
    // Joined without the lock, because each worker needs mutex_ once more to take its descriptor
    // off the list.
    for (auto& w : workers) w->thread.join();
}

void LivePage::publish(size_t camera, const uint8_t* jpeg, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (camera >= channels_.size()) return;
        Channel& c = channels_[camera];
        c.frame.assign(jpeg, jpeg + size);
        // The first frame gets number 1, so 0 means that nothing has arrived yet.
        ++c.sequence;
        const auto now = std::chrono::steady_clock::now();
        if (c.windowStart == std::chrono::steady_clock::time_point{}) c.windowStart = now;
        ++c.windowFrames;
        const double seconds = std::chrono::duration<double>(now - c.windowStart).count();
        // The rate is renewed by the first frame that comes a second or more after the window
        // began: 30 frames in 1.2 s give 25.
        if (seconds >= 1.0) {
            c.fps = static_cast<double>(c.windowFrames) / seconds;
            c.windowStart = now;
            c.windowFrames = 0;
        }
    }
    // Notified after the lock is released, so woken streams need not wait for this thread to let
    // go.
    changed_.notify_all();
}

void LivePage::name(size_t camera, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (camera < channels_.size()) channels_[camera].name = name;
}

void LivePage::failed(size_t camera, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (camera < channels_.size()) channels_[camera].failure = why.empty() ? "failed" : why;
}

// The caller holds mutex_. Joining under it cannot deadlock: a worker sets done as its last step,
// after it has finished with the lock.
void LivePage::reapLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void LivePage::acceptLoop() {
    while (running_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit lets the loop notice stop and collect finished workers even when no
        // client comes.
        const int ready = ::poll(&p, 1, 50);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reapLocked();
        }
        if (ready <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held from the count to the new entry in workers_, so the limit and both lists agree for
        // other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        if (openFds_.size() >= kMaxClients) {
            ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        // The kernel's share of a client that stops reading stays small too.
        const int sendBuffer = 256 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        openFds_.push_back(fd);
        auto worker = std::make_unique<Worker>();
        // The Worker lives on the heap, so this pointer stays good when the vector grows or the
        // unique_ptr moves.
        Worker* self = worker.get();
        worker->thread = std::thread([this, fd, self] { serve(fd, self); });
        workers_.push_back(std::move(worker));
    }
}

// Requests one after another on the connection (HTTP/1.1 keep-alive), until a stream, an error, the
// client's "Connection: close" or 5 s without a request.
void LivePage::serve(int fd, Worker* self) {
    std::string buffer;
    bool open = true;
    while (open && running_) {
        // The 5 s cover the wait and the whole request head together; sending a byte now and then
        // does not extend them. A head that has not ended by 8192 bytes closes the connection too.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t end;
        while (running_ && (end = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < 8192 &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            buffer.append(buf, static_cast<size_t>(n));
        }
        end = buffer.find("\r\n\r\n");
        if (!open || end == std::string::npos) break;
        const std::string head = buffer.substr(0, end + 2);
        // Bytes after the blank line stay in the buffer, as they may be the start of the client's
        // next request.
        buffer.erase(0, end + 4);
        const size_t sp = head.find(' ');
        const size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
        const std::string method = sp == std::string::npos ? "" : head.substr(0, sp);
        std::string path = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
        // The query is dropped: "/frame.jpg?t=5" is served as "/frame.jpg". Without a question
        // mark find gives npos and the path stays whole.
        path = path.substr(0, path.find('?'));
        const bool keepAlive =
            head.compare(sp2 + 1, 8, "HTTP/1.1") == 0 && !hasCloseHeader(head) && method == "GET";
        if (method != "GET") {
            sendText(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        const long streamed = path == "/stream" ? 0 : cameraOf(path, "/stream", channels_.size());
        if (streamed >= 0) {
            stream(fd, static_cast<size_t>(streamed));
            break;
        }
        open = answer(fd, path, keepAlive) && keepAlive;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken off the list before the close. Once closed, the number may be given to a new
        // connection, and stop could then shut down the wrong socket.
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    }
    ::close(fd);
    self->done = true;
}

bool LivePage::answer(int fd, const std::string& path, bool keepAlive) {
    // Starts with a line break because it ends the last header line of each response below, then
    // adds the blank line that closes the head.
    const std::string tail = keepAlive ? "\r\nCache-Control: no-store\r\n\r\n"
                                       : "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    auto page = [&](const std::string& type, const std::string& text) {
        return sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                                "\r\nContent-Length: " + std::to_string(text.size()) + tail + text);
    };
    if (path == "/" || path == "/index.html")
        return page("text/html; charset=utf-8", grid_ ? gridPage() : std::string(kPage));
    if (path == "/cameras.json") return page("application/json", status());
    const long camera = path == "/frame.jpg" ? 0 : cameraOf(path, ".jpg", channels_.size());
    if (camera < 0) return sendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0" + tail);
    std::vector<uint8_t> frame;
    uint64_t sequence;
    {
        // Frame and number are copied under one lock so that X-Frame belongs to this very picture;
        // the grid script compares it to tell whether the picture is new.
        std::lock_guard<std::mutex> lock(mutex_);
        frame = channels_[static_cast<size_t>(camera)].frame;
        sequence = channels_[static_cast<size_t>(camera)].sequence;
    }
    if (frame.empty()) return sendText(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0" + tail);
    return sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                            std::to_string(frame.size()) + "\r\nX-Frame: " + std::to_string(sequence) +
                            tail) &&
           sendAll(fd, frame.data(), frame.size());
}

std::string LivePage::gridPage() const {
    return kGridHead + std::to_string(channels_.size()) + kGridScript;
}

std::string LivePage::status() {
    const auto now = std::chrono::steady_clock::now();
    std::string out = "[";
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t k = 0; k < channels_.size(); ++k) {
        // A steady camera begins a new window about once a second, so one older than 2 s means
        // that frames have stopped.
        const Channel& c = channels_[k];
        // A camera that stopped sending shows no rate, not its last one.
        const bool stale = c.windowStart == std::chrono::steady_clock::time_point{} ||
                           now - c.windowStart > std::chrono::seconds(2);
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.1f", stale ? 0.0 : c.fps);
        out += std::string(k ? "," : "") + "{\"name\":" + jsonQuote(c.name) +
               ",\"frames\":" + std::to_string(c.sequence) + ",\"fps\":" + fps +
               ",\"failed\":" + (c.failure.empty() ? std::string("null") : jsonQuote(c.failure)) + "}";
    }
    return out + "]";
}

void LivePage::stream(int fd, size_t camera) {
    if (!sendText(fd, std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
                          kBoundary + "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n"))
        return;
    ++viewers_;
    // Sequence numbers start at 1, so a new viewer gets the current frame at once, or waits if
    // there is none.
    uint64_t seen = 0;
    std::vector<uint8_t> frame;
    while (running_) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const Channel& c = channels_[camera];
            // The timeout makes the loop look at running_ again even if a wake-up is missed.
            changed_.wait_for(lock, std::chrono::milliseconds(200),
                              [&] { return !running_ || c.sequence != seen; });
            if (!running_) break;
            if (c.sequence == seen) continue;
            // Jumps to the newest number, so frames published during a slow send are skipped.
            seen = c.sequence;
            frame = c.frame;
        }
        const std::string head =
            std::string("--") + kBoundary +
            "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame.size()) + "\r\n\r\n";
        if (!sendText(fd, head) || !sendAll(fd, frame.data(), frame.size()) || !sendText(fd, "\r\n")) break;
    }
    --viewers_;
}

}  // namespace tsptp
