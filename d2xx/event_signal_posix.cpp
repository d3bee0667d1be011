/*
 * Sets iVar and wakes all waiters under one lock, so a waiter checking iVar under it misses no
 * signal.
 */
#include "event_signal.h"

#include "ftd2xx_api.h"

namespace ravik::d2xx {

void Event_signal(void* parameter)
{
    if (!parameter) return;
    auto* event = static_cast<EVENT_HANDLE*>(parameter);
    pthread_mutex_lock(&event->eMutex);
    event->iVar = 1;
    pthread_cond_broadcast(&event->eCondVar);
    pthread_mutex_unlock(&event->eMutex);
}

} // namespace ravik::d2xx
