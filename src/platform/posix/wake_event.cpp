// The wake-up of a readiness wait: an eventfd that stays readable from signal() until reset().
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/poll_wait.h"

namespace plat {

struct WakeEvent::Impl {
    int fd = -1;
};

WakeEvent::WakeEvent() : impl_(new Impl) {
    impl_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WakeEvent::~WakeEvent() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

bool WakeEvent::valid() const {
    return impl_->fd >= 0;
}

void WakeEvent::signal() {
    if (impl_->fd < 0) return;
    const eventfd_t one = 1;
    // Non-blocking: a counter that is already huge stays readable, which is all a signal needs.
    while (::write(impl_->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void WakeEvent::reset() {
    if (impl_->fd < 0) return;
    eventfd_t value = 0;
    while (::read(impl_->fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool WakeEvent::signalled() const {
    if (impl_->fd < 0) return false;
    pollfd p{impl_->fd, POLLIN, 0};
    return pollFor(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int waitReadableOrWake(Socket s, const WakeEvent& wake, std::uint32_t ms) {
    if (s == kInvalidSocket || !wake.valid()) return -1;
    pollfd fds[2] = {{wake.impl_->fd, POLLIN, 0}, {static_cast<int>(s), POLLIN, 0}};
    const int rc = pollFor(fds, 2, ms);
    if (rc <= 0) return rc;
    if (fds[0].revents & POLLIN) return 2;
    if (fds[1].revents & POLLNVAL) return -1;
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) return 1;
    return -1;
}

}  // namespace plat
