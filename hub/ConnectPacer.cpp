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
        other.pacer_ = nullptr;
    }
    return *this;
}

void ConnectPacer::Turn::release()
{
    if (pacer_ != nullptr)
        pacer_->giveBack();
    pacer_ = nullptr;
}

ConnectPacer::Turn ConnectPacer::take(const StopSignal& stop, bool retry)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop.raised())
        return Turn();
    if (fresh_.empty() && retries_.empty() && taken_ < limit_) {
        ++taken_;
        return Turn(this);
    }
    Waiter self{&stop};
    std::deque<Waiter*>& queue = retry ? retries_ : fresh_;
    if (retry)
        queue.push_back(&self);
    else
        queue.push_front(&self);
    self.ready.wait(lock, [&] { return self.granted || stop.raised(); });
    if (!self.granted) {
        queue.erase(std::find(queue.begin(), queue.end(), &self));
        return Turn();
    }
    // Granted: out of the queue, and counted in flight, by grant().
    if (stop.raised()) {
        --taken_;
        grant();
        return Turn();
    }
    return Turn(this);
}

void ConnectPacer::wake(const StopSignal& stop)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::deque<Waiter*>* queue : {&fresh_, &retries_})
        for (Waiter* waiter : *queue)
            if (waiter->stop == &stop)
                waiter->ready.notify_one();
}

void ConnectPacer::giveBack()
{
    std::lock_guard<std::mutex> lock(mutex_);
    --taken_;
    grant();
}

void ConnectPacer::grant()
{
    while (taken_ < limit_ && !(fresh_.empty() && retries_.empty())) {
        std::deque<Waiter*>& queue = fresh_.empty() ? retries_ : fresh_;
        Waiter* next = queue.front();
        queue.pop_front();
        next->granted = true;
        ++taken_;
        next->ready.notify_one();
    }
}

bool ConnectPacer::takePlace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (placesTaken_ >= places_)
        return false;
    ++placesTaken_;
    return true;
}

void ConnectPacer::leavePlace()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (placesTaken_ != 0)
        --placesTaken_;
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
    return fresh_.size() + retries_.size();
}
