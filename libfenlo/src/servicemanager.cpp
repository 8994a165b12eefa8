/*
 * Holds one service manager for the whole process behind a mutex that both setter and getter take.
 */
#include "servicemanager.h"

#include <mutex>

namespace Fenlo {

namespace {

std::mutex& ManagerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ServiceManager>& Manager() {
    static std::shared_ptr<ServiceManager> manager = std::make_shared<ServiceManager>();
    return manager;
}

}  // namespace

void SetServiceManager(std::shared_ptr<ServiceManager> manager) {
    std::lock_guard<std::mutex> lock(ManagerMutex());
    Manager() = manager ? std::move(manager) : std::make_shared<ServiceManager>();
}

std::shared_ptr<ServiceManager> GetServiceManager() {
    std::lock_guard<std::mutex> lock(ManagerMutex());
    // Copied under the lock, so the caller's manager stays alive after a later replacement.
    return Manager();
}

}  // namespace Fenlo
