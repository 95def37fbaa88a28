#include "platform/Thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace hubrik::platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* threadMain(void* argument) {
    std::function<void()> body;
    {
        // Let go of before the body runs: a client's thread runs for as long as the client
        // stays, and its start-up record would stay with it.
        const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
        (void)pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
        body = std::move(start->body);
    }
    body();
    return nullptr;
}

class ThreadAttributes {
public:
    ThreadAttributes() {
        if (const int error = pthread_attr_init(&attributes_); error != 0) {
            throw std::system_error(error, std::generic_category(), "pthread_attr_init");
        }
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    pthread_attr_t* get() { return &attributes_; }

private:
    pthread_attr_t attributes_;
};

}  // namespace

void startDetachedThread(const std::string& name, std::function<void()> body) {
    ThreadAttributes attributes;
    // Detached: a client thread holds a reference to its own handler and ends with its receive
    // loop; nothing waits for it, and the process ends without joining.
    pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
    if (const int error = pthread_attr_setstacksize(attributes.get(), kClientThreadStackBytes);
        error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_attr_setstacksize");
    }
    auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
    pthread_t thread{};
    if (const int error = pthread_create(&thread, attributes.get(), threadMain, start.get());
        error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_create");
    }
    (void)start.release();  // the thread owns it now
}

}  // namespace hubrik::platform
