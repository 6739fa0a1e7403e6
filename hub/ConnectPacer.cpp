#include "hub/ConnectPacer.h"

#include "hub/StopSignal.h"

#include <algorithm>

ConnectPacer::ConnectPacer(std::size_t limit, std::size_t places)
    : limit_(std::max<std::size_t>(1, limit)), places_(std::max<std::size_t>(1, places))
{
}

ConnectPacer::Turn& ConnectPacer::Turn::operator=(Turn&& other) noexcept
{
    if (this != &other) {
        release();
        pacer_ = other.pacer_;
        place_ = other.place_;
        other.pacer_ = nullptr;
    }
    return *this;
}

void ConnectPacer::Turn::release()
{
    if (pacer_ != nullptr)
        pacer_->giveBack(place_);
    pacer_ = nullptr;
}

ConnectPacer::Turn ConnectPacer::take(const StopSignal& stop, bool retry, const std::function<void()>& noPlace)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop.raised())
        return Turn();
    Waiter self{&stop};
    self.queue = retry ? &retries_ : &fresh_;
    if (retry)
        retries_.push_back(&self);
    else
        fresh_.push_front(&self);
    grant();
    for (;;) {
        self.ready.wait(lock, [&] { return self.granted || stop.raised() || (self.noPlace && !self.told); });
        if (self.granted || stop.raised())
            break;
        self.told = true;
        if (noPlace) {
            lock.unlock();
            noPlace();
            lock.lock();
        }
    }
    if (!self.granted) {
        self.queue->erase(std::find(self.queue->begin(), self.queue->end(), &self));
        return Turn();
    }
    // Granted: out of the queue, and counted in flight with its place, by grant().
    if (stop.raised()) {
        --taken_;
        --placesTaken_;
        grant();
        return Turn();
    }
    return Turn(this);
}

void ConnectPacer::wake(const StopSignal& stop)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::deque<Waiter*>* queue : {&placeWaits_, &fresh_, &retries_})
        for (Waiter* waiter : *queue)
            if (waiter->stop == &stop)
                waiter->ready.notify_one();
}

void ConnectPacer::giveBack(bool place)
{
    std::lock_guard<std::mutex> lock(mutex_);
    --taken_;
    if (place)
        --placesTaken_;
    grant();
}

void ConnectPacer::grant()
{
    for (;;) {
        if (placeWaits_.empty() && fresh_.empty() && retries_.empty())
            return;
        if (placesTaken_ >= places_) {
            // Every waiter now waits for a place, after those that already do.
            for (std::deque<Waiter*>* queue : {&fresh_, &retries_}) {
                for (Waiter* waiter : *queue) {
                    waiter->noPlace = true;
                    waiter->queue = &placeWaits_;
                    placeWaits_.push_back(waiter);
                    waiter->ready.notify_one();
                }
                queue->clear();
            }
            return;
        }
        if (taken_ >= limit_)
            return;
        std::deque<Waiter*>& queue = !placeWaits_.empty() ? placeWaits_ : !fresh_.empty() ? fresh_ : retries_;
        Waiter* next = queue.front();
        queue.pop_front();
        next->granted = true;
        ++taken_;
        ++placesTaken_;
        next->ready.notify_one();
    }
}

bool ConnectPacer::takePlace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (placesTaken_ >= places_)
        return false;
    ++placesTaken_;
    grant(); // the last place: the waiters now wait for one
    return true;
}

void ConnectPacer::leavePlace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (placesTaken_ != 0)
        --placesTaken_;
    grant();
}

std::size_t ConnectPacer::placesTaken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placesTaken_;
}

std::size_t ConnectPacer::inFlight() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

std::size_t ConnectPacer::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placeWaits_.size() + fresh_.size() + retries_.size();
}

std::size_t ConnectPacer::waitingForPlace() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return placeWaits_.size();
}
