/*
 * Serves a stream of generated JPEG frames as one chunked HTTP body, with faults that can be
 * switched on to test a client. start() opens the socket and runs acceptLoop, which gives each
 * connection its own thread in serve(). That thread reads the request, copies the configuration
 * and the pictures, and sends frames at their due times until a fault, the client or stop() ends
 * it. mutex_ guards what the threads and callers share: configuration, pictures, requests, open
 * sockets and send times. stop() clears running_, which the loops poll, then shuts the sockets
 * down and joins the threads.
 */
#include "emulator/liveview_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emulator/tcp_util.h"

namespace emu {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequestWaitMs = 5000;
// The longest a pause sleeps before it looks at running_ again, which keeps stop() quick.
constexpr auto kSleepSlice = std::chrono::milliseconds(5);

// Least significant byte first: 0x0110 becomes 10 01 00 00.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The picture of one frame: its pixels say which frame it is, so two frames never look the same.
std::vector<std::uint8_t> patternPixels(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
    static const std::uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                             {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    // At least 1, because the bar lookup below divides by it and a picture under 8 pixels wide
    // would give 0.
    const std::uint32_t barWidth = std::max<std::uint32_t>(1, width / 8);
    const std::uint32_t side = std::max<std::uint32_t>(4, std::min(width, height) / 5);
    const std::uint32_t spanX = width > side ? width - side : 1;
    const std::uint32_t spanY = height > side ? height - side : 1;
    // A square that bounces between the edges.
    const std::uint32_t tx = (index * 7) % (2 * spanX), ty = (index * 5) % (2 * spanY);
    // Folds a rising count into a to-and-fro move. At 640x480 the side is 96 and spanX 544; frame
    // 100 has tx = 700, past the span, so sx = 1088 - 700 = 388, on the way back.
    const std::uint32_t sx = tx < spanX ? tx : 2 * spanX - tx, sy = ty < spanY ? ty : 2 * spanY - ty;
    const std::uint32_t band = std::max<std::uint32_t>(2, height / 16);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // The bars move 4 pixels to the left with each frame.
            const std::uint8_t* bar = kBars[((x + index * 4) / barWidth) % 8];
            std::memcpy(px, bar, 3);
            if (x >= sx && x < sx + side && y >= sy && y < sy + side) {
                px[0] = 255, px[1] = 128, px[2] = 0;
            }
            // The top band shows the low 16 bits of the index as 16 cells, bit 0 at the left:
            // frame 5 has cells 0 and 2 white. It is painted last, so the square cannot hide it.
            if (y < band) {
                const bool bit = (index >> ((x * 16) / std::max<std::uint32_t>(1, width))) & 1;
                const std::uint8_t v = bit ? 255 : 0;
                px[0] = px[1] = px[2] = v;
            }
        }
    }
    return rgb;
}

bool sendAll(int fd, const void* p, std::size_t n) {
    return sendAllTcp(fd, p, n);
}

// The close that follows sends a reset instead of an orderly end.
void resetConnection(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string statusText(std::uint16_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// Sizes the part after the picture, then lets the faults change the one frame they name. The bytes
// still go through buildLiveViewFrame, so the layout stays in one place.
std::vector<std::uint8_t> frameFor(const LiveViewConfig& config, const std::vector<std::uint8_t>& picture,
                                   std::uint32_t index) {
    std::size_t other = config.otherBytes;
    const std::size_t base = 16 + picture.size();
    // Pads the frame up to frameBytes: a 20000-byte picture with frameBytes 30000 gets 30000 -
    // 20016 = 9984 other bytes. A frame that is already as large keeps otherBytes.
    if (config.frameBytes > base + other) other = config.frameBytes - base;
    if (config.faults.oversizeFrame && *config.faults.oversizeFrame == index &&
        config.faults.oversizeBytes > base) {
        other = config.faults.oversizeBytes - base;
    }
    std::vector<std::uint8_t> frame = buildLiveViewFrame(picture, index, other);
    if (config.faults.rawHeaderFrame && *config.faults.rawHeaderFrame == index) {
        // Overwrites just the four header words. The frame keeps its real length, so the stream
        // positions in serve() stay right whatever the header claims.
        for (int i = 0; i < 4; ++i) put32(frame.data() + 4 * i, config.faults.rawHeader[i]);
    }
    return frame;
}

}  // namespace

// Returns an empty vector for a zero width or height, or when the encoder cannot be created or
// fails.
std::vector<std::uint8_t> testPatternJpeg(std::uint32_t width, std::uint32_t height, std::uint32_t frameIndex,
                                          int quality) {
    if (width == 0 || height == 0) return {};
    const std::vector<std::uint8_t> rgb = patternPixels(width, height, frameIndex);
    tjhandle tj = tjInitCompress();
    if (!tj) return {};
    // A null buffer makes TurboJPEG allocate the output itself, hence tjFree below, on the failure
    // path as well.
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    std::vector<std::uint8_t> jpeg;
    if (tjCompress2(tj, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out,
                    &outSize, TJSAMP_420, quality, TJFLAG_FASTDCT) == 0) {
        jpeg.assign(out, out + outSize);
    }
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

// Width and height are written only on success; on failure the caller's values stay as they were.
bool jpegSize(const std::uint8_t* data, std::size_t size, int* width, int* height) {
    tjhandle tj = tjInitDecompress();
    if (!tj) return false;
    int w = 0, h = 0, sub = 0, colour = 0;
    bool ok = tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub, &colour) == 0;
    if (ok) {
        // The header alone does not prove the picture decodes: decode it whole.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
        ok = tjDecompress2(tj, data, static_cast<unsigned long>(size), pixels.data(), w, 0, h, TJPF_RGB, 0) ==
             0;
    }
    tjDestroy(tj);
    if (ok) {
        *width = w;
        *height = h;
    }
    return ok;
}

// Lays out a 16-byte header, the picture, then the other data. The header holds offset and size of
// both parts: a picture of 1000 bytes with 64 others gives 16, 1000, 1016, 64 and a frame of 1080
// bytes.
std::vector<std::uint8_t> buildLiveViewFrame(const std::vector<std::uint8_t>& picture,
                                             std::uint32_t frameIndex, std::size_t otherBytes) {
    // The frame index takes the first four of these bytes, so there must be room for it.
    if (otherBytes < 4) otherBytes = 4;
    std::vector<std::uint8_t> frame(16 + picture.size() + otherBytes);
    const std::uint32_t pictureSize = static_cast<std::uint32_t>(picture.size());
    put32(frame.data(), 16);
    put32(frame.data() + 4, pictureSize);
    put32(frame.data() + 8, 16 + pictureSize);
    put32(frame.data() + 12, static_cast<std::uint32_t>(otherBytes));
    std::memcpy(frame.data() + 16, picture.data(), picture.size());
    std::uint8_t* other = frame.data() + 16 + picture.size();
    put32(other, frameIndex);
    // The filler depends on position and frame, so misplaced bytes show up: byte 4 of frame 1 is 4
    // * 31 + 1 = 125.
    for (std::size_t i = 4; i < otherBytes; ++i) other[i] = static_cast<std::uint8_t>(i * 31 + frameIndex);
    return frame;
}

LiveViewServer::LiveViewServer() : LiveViewServer(LiveViewConfig{}) {}

LiveViewServer::LiveViewServer(LiveViewConfig config) : config_(std::move(config)) {
    // Passes the member, since the parameter has already been moved from.
    encodePictures(config_);
}

LiveViewServer::~LiveViewServer() {
    stop();
}

// Encodes before taking the lock, so running streams and callers do not wait for the encoder.
void LiveViewServer::encodePictures(const LiveViewConfig& config) {
    std::vector<std::vector<std::uint8_t>> pictures;
    // At least one picture, because the lookups take the index modulo pictures_.size().
    const std::uint32_t n = std::max<std::uint32_t>(1, config.distinctFrames);
    for (std::uint32_t i = 0; i < n; ++i)
        pictures.push_back(testPatternJpeg(config.width, config.height, i, config.quality));
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_ = std::move(pictures);
}

std::string LiveViewServer::url() const {
    return "http://" + address_ + ":" + std::to_string(port_) + config().path;
}

// A running stream keeps the configuration and pictures it copied at its request and picks up just
// the new faults. The rest applies from the next request on.
void LiveViewServer::setConfig(const LiveViewConfig& config) {
    encodePictures(config);
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

// Running streams reread the faults before each frame. The silent and status faults are the
// exception: they act at the start of a connection, from its own copy.
void LiveViewServer::setFaults(const LiveViewFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.faults = faults;
}

LiveViewConfig LiveViewServer::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

std::vector<std::uint8_t> LiveViewServer::picture(std::uint32_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pictures_[index % pictures_.size()];
}

// The picture repeats after pictures_.size() frames but the index in the frame does not: with 4
// pictures, frame 6 carries picture 2 and index 6.
std::vector<std::uint8_t> LiveViewServer::frame(std::uint32_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameFor(config_, pictures_[index % pictures_.size()], index);
}

std::vector<LiveViewServer::Request> LiveViewServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::uint32_t LiveViewServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

std::size_t LiveViewServer::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openFds_.size();
}

// serve() signals changed_ once it has recorded a request. False means that fewer than n had come
// in when the time ran out.
bool LiveViewServer::waitForRequests(std::size_t n, std::uint32_t ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

// Refers to the newest request's stream, as a new request clears the times. Empty until the
// frame's last byte has been sent.
std::optional<Clock::time_point> LiveViewServer::frameSentAt(std::uint32_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= sentAt_.size()) return std::nullopt;
    return sentAt_[index];
}

std::uint32_t LiveViewServer::framesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::uint32_t>(sentAt_.size());
}

bool LiveViewServer::start(const std::string& address, std::uint16_t port) {
    if (running_) return false;
    const int fd = listenTcp(address, port, &port_);
    if (fd < 0) return false;
    address_ = address;
    listenFd_ = fd;
    // Set, like listenFd_, before the thread starts, because acceptLoop reads both and would end
    // at once on false.
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

bool LiveViewServer::start(Camera& camera) {
    return start(camera.address(), config().port);
}

void LiveViewServer::stop() {
    // The exchange lets one caller do the work; a second stop(), such as the destructor's, returns
    // here.
    if (!running_.exchange(false)) return;
    // The acceptor must be gone before its socket is closed and before workers_ is swapped, or it
    // could poll a closed descriptor or add a thread that is not joined.
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Unblocks a worker whose send waits on a client that stopped reading.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without mutex_, because a worker needs that lock to finish in closeFd.
    for (auto& t : workers) t.join();
}

void LiveViewServer::acceptLoop() {
    while (running_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 20 ms limit lets the loop see running_ turn false when no client connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
        // Listed before the worker starts, so stop() can shut the socket down and the worker finds
        // its entry to remove.
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Handles one connection from request to close on its own thread. A request cut off by the
// deadline or by the client is still recorded with what was read.
void LiveViewServer::serve(int fd) {
    // The request: everything up to the empty line.
    std::string text;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    // Searches the whole text again after each read, so an empty line split over two reads is
    // found.
    while (running_ && text.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    {
        const std::size_t sp = text.find(' ');
        // The path lies between the first two spaces of the request line; without a second space
        // it stays empty.
        const std::size_t sp2 = sp == std::string::npos ? sp : text.find(' ', sp + 1);
        if (sp2 != std::string::npos) path = text.substr(sp + 1, sp2 - sp - 1);
    }
    LiveViewConfig config;
    std::vector<std::vector<std::uint8_t>> pictures;
    std::uint32_t serial;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Marks this stream as the newest. An older one sees the difference below and stops
        // recording its send times.
        serial = ++streams_;
        requests_.push_back({path, text});
        // Copies, so sending needs no lock and setConfig cannot swap the pictures in the middle of
        // a stream.
        config = config_;
        pictures = pictures_;
        sentAt_.clear();
    }
    changed_.notify_all();

    // Takes the descriptor off the list before closing it. The system may reuse the number at
    // once, and the entry could then belong to another connection.
    auto closeFd = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        }
        ::close(fd);
    };
    auto pause = [&](Clock::time_point until) {
        while (running_ && Clock::now() < until)
            std::this_thread::sleep_until(std::min(until, Clock::now() + kSleepSlice));
    };

    // The request has been recorded by now, but nothing is answered. Further input is read and
    // dropped so that recv can report the client's close.
    if (config.faults.silent) {
        while (running_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char b;
                if (::recv(fd, &b, 1, 0) <= 0) break;
            }
        }
        return closeFd();
    }
    std::uint16_t status = config.faults.status;
    // Compares the beginning only, so a query after the configured path is accepted. A wrong path
    // gives 404 even when a status fault is set.
    if (path.compare(0, config.path.size(), config.path) != 0) status = 404;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
    if (status != 200) {
        head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
        head +=
            "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
            "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";
    }
    // A piece size of 0 sends the head in one go; 10 cuts a head of 95 bytes into ten writes.
    const std::size_t piece = config.faults.statusPieceBytes ? config.faults.statusPieceBytes : head.size();
    for (std::size_t at = 0; at < head.size() && running_; at += piece) {
        if (at > 0) pause(Clock::now() + std::chrono::milliseconds(config.faults.statusPieceDelayMs));
        if (!sendAll(fd, reinterpret_cast<const std::uint8_t*>(head.data()) + at,
                     std::min(piece, head.size() - at))) {
            return closeFd();
        }
    }
    if (status != 200) {
        pause(Clock::now() + std::chrono::milliseconds(200));
        return closeFd();
    }

    // The body: frames laid end to end, cut into chunks by the chunk sizes alone. Frame k is due at
    // start + k / fps; the chunk holding its last byte may already carry the next frame's first bytes.
    std::vector<std::uint8_t> stream;  // bytes from streamBase on, built ahead of what went out
    // streamBase and emitted are positions in the frame data, without chunk framing. bodyBytes
    // also counts size lines and line ends, so the byte limits of the faults include them.
    std::uint64_t streamBase = 0, emitted = 0, bodyBytes = 0;
    // Entry k is the position just past frame k: frames of 1000 and 1200 bytes give 1000 and 2200.
    std::vector<std::uint64_t> frameEnds;
    std::size_t chunkIndex = 0;
    const auto start = Clock::now();
    LiveViewFaults faults = config.faults;

    // Appends whole frames until the data reaches pos, so it often goes past it.
    auto buildUpTo = [&](std::uint64_t pos) {
        while (streamBase + stream.size() < pos) {
            const std::uint32_t index = static_cast<std::uint32_t>(frameEnds.size());
            LiveViewConfig now = config;
            // Frame faults act here, when the frame is built, and the send loop builds one frame
            // ahead. A fault set while frame k is being sent comes too late for frame k + 1.
            now.faults = faults;
            const auto bytes = frameFor(now, pictures[index % pictures.size()], index);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            frameEnds.push_back(streamBase + stream.size());
        }
    };
    // Holds the connection open, sending nothing, until the client goes or the server stops.
    auto stall = [&] {
        while (running_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char b;
                if (::recv(fd, &b, 1, 0) <= 0) break;
            }
        }
    };
    // Body bytes through the drip, reset, close and stall faults; false when the connection is gone.
    auto writeBody = [&](const std::uint8_t* p, std::size_t n) {
        // Each limit first shortens the write so that it ends exactly there, and acts on the next
        // round. With resetAfterBytes 100, 60 sent and 50 to go, 40 go out and then the connection
        // is reset.
        while (n > 0 && running_) {
            std::size_t take = n;
            if (faults.dripBytes) take = std::min(take, faults.dripBytes);
            if (faults.resetAfterBytes) {
                if (bodyBytes >= *faults.resetAfterBytes) {
                    // Only prepares the reset; the close in closeFd sends it.
                    resetConnection(fd);
                    return false;
                }
                take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(take, *faults.resetAfterBytes - bodyBytes));
            }
            if (faults.closeAfterBytes) {
                if (bodyBytes >= *faults.closeAfterBytes) return false;  // the caller closes
                take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(take, *faults.closeAfterBytes - bodyBytes));
            }
            if (faults.stallAfterBytes) {
                if (bodyBytes >= *faults.stallAfterBytes) {
                    stall();
                    return false;
                }
                take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(take, *faults.stallAfterBytes - bodyBytes));
            }
            if (!sendAll(fd, p, take)) return false;
            p += take;
            n -= take;
            bodyBytes += take;
            if (faults.dripBytes && n > 0)
                pause(Clock::now() + std::chrono::milliseconds(faults.dripIntervalMs));
        }
        return running_.load();
    };

    for (std::uint32_t k = 0; running_; ++k) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            faults = config_.faults;
        }
        // Due times count from the start, so one late frame does not delay the later ones: at 30
        // fps frame 45 is due after 1500000 microseconds. With fps 0 there is no wait.
        if (config.fps) pause(start + std::chrono::microseconds(1000000ull * k / config.fps));
        if (faults.stallAfterFrames && k >= *faults.stallAfterFrames) {
            stall();
            break;
        }
        // With 3, frames 0 to 2 go out whole and the zero-length chunk ends the body. The last
        // data chunk may already have carried the first bytes of frame 3.
        if (faults.endAfterFrames && k >= *faults.endAfterFrames) {
            static const std::uint8_t kLast[] = {'0', '\r', '\n', '\r', '\n'};
            writeBody(kLast, sizeof kLast);
            pause(Clock::now() + std::chrono::milliseconds(500));
            break;
        }
        // Makes sure frameEnds has an entry before the next line calls back() on it.
        buildUpTo(emitted + 1);
        while (frameEnds.size() <= k) buildUpTo(frameEnds.back() + 1);
        bool ok = true;
        bool firstChunk = true;
        while (ok && emitted < frameEnds[k]) {
            // The sizes are used in turn across frame borders, as chunkIndex is not reset for a
            // new frame.
            std::size_t size =
                config.chunkSizes.empty() ? 4096 : config.chunkSizes[chunkIndex++ % config.chunkSizes.size()];
            // A chunk may reach into the next frame but never completes it before its time.
            while (frameEnds.size() < k + 2) buildUpTo(frameEnds.back() + 1);
            // Stops one byte short of the next frame's end. With ends at 1000 and 2200 and 900
            // sent, a chunk of 4096 shrinks to 2200 - 1 - 900 = 1299.
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, frameEnds[k + 1] - 1 - emitted));
            buildUpTo(emitted + size);
            char line[32];
            // The z is no hex digit, so the size line cannot be parsed. Just the first chunk of
            // this round gets it, and that chunk may begin inside frame k.
            const bool garbage = firstChunk && faults.garbageChunkFrame && *faults.garbageChunkFrame == k;
            firstChunk = false;
            // For 4096 bytes the line reads 1000, or 1000;q=1 with extensions.
            const int len = garbage ? std::snprintf(line, sizeof line, "zq%zx\r\n", size)
                                    : std::snprintf(line, sizeof line,
                                                    faults.chunkExtensions ? "%zx;q=1\r\n" : "%zx\r\n", size);
            ok = writeBody(reinterpret_cast<const std::uint8_t*>(line), static_cast<std::size_t>(len)) &&
                 writeBody(stream.data() + (emitted - streamBase), size) &&
                 writeBody(reinterpret_cast<const std::uint8_t*>("\r\n"), 2);
            emitted += size;
        }
        if (!ok) break;
        {
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the newest connection's times are kept; an older one may still be running down.
            while (serial == streams_ && sentAt_.size() < frameEnds.size() &&
                   frameEnds[sentAt_.size()] <= emitted) {
                // Runs with mutex_ held, so the callback must not call methods of this server that
                // take the lock, such as config() or requests().
                if (config.onFrameSent) config.onFrameSent(static_cast<std::uint32_t>(sentAt_.size()), now);
                sentAt_.push_back(now);
            }
        }
        // Drop what went out.
        const std::size_t drop = static_cast<std::size_t>(emitted - streamBase);
        // What stays is the unsent rest of the next frame, so memory does not grow with the length
        // of the stream.
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(drop));
        streamBase = emitted;
    }
    closeFd();
}

}  // namespace emu
