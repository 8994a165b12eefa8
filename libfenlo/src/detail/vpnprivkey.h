#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "logger.h"

namespace LibFenlo {
namespace Detail {

// Generates one key pair in the background so that the caller's thread does not wait for it.
// The pair is made by `Generate(KeyPairT&, unsigned bits)`, found through the key pair's namespace.
template <typename KeyPairT>
class VpnPrivKey {
public:
    explicit VpnPrivKey(unsigned bits = 2048) : bits_(bits) {}

    ~VpnPrivKey() {
        std::lock_guard<std::mutex> joinLock(joinMutex_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    VpnPrivKey(const VpnPrivKey&) = delete;
    VpnPrivKey& operator=(const VpnPrivKey&) = delete;

    // Starts the generator on the first call; later calls do nothing.
    void generateOnce() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) {
            return;
        }
        started_ = true;
        thread_ = std::thread([this] { generate_(); });
    }

    // Blocks until the key pair is complete. Safe from several threads at once.
    void wait() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!started_) {
                throw std::runtime_error("You must call generateOnce first");
            }
        }
        std::lock_guard<std::mutex> joinLock(joinMutex_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Read only after wait(); empty when generation failed.
    const KeyPairT& keyPair() const { return keyPair_; }
    KeyPairT& keyPair() { return keyPair_; }
    unsigned bits() const { return bits_; }

private:
    void generate_() {
        try {
            FENLO_LOG_DEBUG("Generating VPN key pair starting");
            Generate(keyPair_, bits_);
            FENLO_LOG_DEBUG("Generating VPN key pair complete");
        } catch (const std::exception& e) {
            Fenlo::LogErr(std::string("Generating VPN key pair failed: ") + e.what());
        } catch (...) {
            Fenlo::LogErr("Generating VPN key pair failed");
        }
    }

    KeyPairT keyPair_;
    const unsigned bits_;
    bool started_ = false;
    std::mutex mutex_;
    // Serialises joins: two waiters must not join the same thread.
    std::mutex joinMutex_;
    std::thread thread_;
};

}  // namespace Detail
}  // namespace LibFenlo
