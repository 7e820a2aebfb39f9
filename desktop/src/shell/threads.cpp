/*
 * Runs bodies on new threads, either detached or joined with a chosen stack size. Both ways pack
 * name and body into one ThreadStart that the new thread owns, and both end in run_start, which
 * names the thread, runs the body and swallows what it throws. The returned error therefore covers
 * only the creation of the thread; a caller that needs the body's result must have the body store
 * it.
 */
#include "shell/threads.h"

#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zephlin::shell {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void run_start(ThreadStart& start) {
    if (!start.name.empty()) set_current_thread_name(start.name);
    try {
        start.body();
    } catch (...) {
        // A thread body never takes the process down with it.
    }
}

#if defined(_WIN32)
DWORD WINAPI thread_entry(LPVOID raw) {
    // The new thread takes ownership here, so the record is freed when the body has finished.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    run_start(*start);
    return 0;
}
#else
void* thread_entry(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    run_start(*start);
    return nullptr;
}
#endif

}  // namespace

void set_current_thread_name(const std::string& name) {
#if defined(__linux__)
    // Linux allows 16 bytes with the closing zero and refuses longer names outright, so
    // "zephlin-telemetry" becomes "zephlin-telemet".
    const std::string cut = name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), cut.c_str());
#elif defined(__APPLE__)
    (void)pthread_setname_np(name.c_str());
#else
    (void)name;
#endif
}

std::expected<void, std::string> start_detached_thread(std::string name, std::function<void()> body) {
    try {
        std::thread([start = ThreadStart{std::move(name), std::move(body)}]() mutable { run_start(start); }).detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, std::string name,
                                                          std::function<void()> body) {
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
#if defined(_WIN32)
    HANDLE thread = CreateThread(nullptr, stack_bytes, thread_entry, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) return std::unexpected("could not create the thread (error " + std::to_string(GetLastError()) + ")");
    // Ownership passes only once the thread exists; on the error return above, the unique_ptr
    // still frees the record.
    start.release();
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return {};
#else
    pthread_attr_t attributes;
    if (int e = pthread_attr_init(&attributes); e != 0) return std::unexpected(std::string(std::strerror(e)));
    int e = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    // A refused stack size skips the creation and keeps its error code, so both failures share the
    // clean-up and return below.
    if (e == 0) e = pthread_create(&thread, &attributes, thread_entry, start.get());
    pthread_attr_destroy(&attributes);
    if (e != 0) return std::unexpected(std::string(std::strerror(e)));
    start.release();
    pthread_join(thread, nullptr);
    return {};
#endif
}

}  // namespace zephlin::shell
