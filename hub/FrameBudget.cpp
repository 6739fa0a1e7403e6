#include "hub/FrameBudget.h"

#include "hub/StopSignal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

FrameBudget::FrameBudget(size_t sharedBytes) : capacity_(sharedBytes != 0 ? sharedBytes : 1) {}

FrameBudget& FrameBudget::process()
{
    static FrameBudget budget(kSharedBytes);
    return budget;
}

bool FrameBudget::acquire(size_t bytes, const StopSignal& stop, const std::function<void(bool ended)>& waiting)
{
    bytes = std::min(bytes, capacity_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() && capacity_ - taken_ >= bytes) {
        taken_ += bytes;
        return true;
    }
    const uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    // Told as the wait starts and then by the clock, not by quiet: the others'
    // returns and closes may wake this waiter often without serving it. Well
    // within the shortest ping time-out (1 s).
    constexpr auto kTellEvery = std::chrono::milliseconds(250);
    auto tell = std::chrono::steady_clock::now();
    for (;;) {
        if (stop.raised()) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            lock.unlock();
            changed_.notify_all(); // the next in line may be served now
            if (waiting)
                waiting(true);
            return false;
        }
        if (queue_.front() == ticket && capacity_ - taken_ >= bytes) {
            taken_ += bytes;
            queue_.pop_front();
            lock.unlock();
            changed_.notify_all();
            if (waiting)
                waiting(true);
            return true;
        }
        changed_.wait_until(lock, tell);
        if (std::chrono::steady_clock::now() >= tell) {
            tell = std::chrono::steady_clock::now() + kTellEvery;
            if (waiting) {
                lock.unlock();
                waiting(false);
                lock.lock();
            }
        }
    }
}

void FrameBudget::release(size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ -= std::min(bytes, taken_);
    }
    changed_.notify_all();
}

void FrameBudget::wakeAll()
{
    // Taking the lock orders this after a waiter's look at its signal.
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    changed_.notify_all();
}

size_t FrameBudget::taken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

size_t FrameBudget::waiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

// ---- FrameBody ----

bool FrameBody::growTo(size_t size)
{
    if (size <= capacity_)
        return true;
    if (!block_.resize(size))
        return false;
    budget_.addHeld(size - capacity_);
    capacity_ = size;
    return true;
}

void FrameBody::freeBlock()
{
    block_.reset();
    budget_.removeHeld(capacity_);
    capacity_ = 0;
}

IoResult FrameBody::read(StreamTransport& transport, const StopSignal& stop, const FrameHeader& frame,
                         const std::function<void(bool ended)>& waiting)
{
    finish();
    const size_t size = frame.bodySize();
    size_ = size;
    // An uncompressed body is the message itself; a compressed one is
    // decompressed into a message of its own, and both live for a moment.
    const size_t body = size > FrameBudget::kAllowance ? size : 0;
    const size_t decoded = frame.uncompressedSize > FrameBudget::kAllowance ? frame.uncompressedSize : 0;
    const size_t message = frame.compressedSize == 0 ? body : decoded;
    const size_t take = frame.compressedSize == 0 ? body : body + decoded;
    if (take != 0) {
        if (!budget_.acquire(take, stop, waiting))
            return IoResult{IoResult::Status::Closed};
        shared_ = std::min(take, budget_.capacity());
        message_ = std::min(message, shared_);
    }
    IoResult failed{IoResult::Status::Failed};
    failed.error = ENOMEM;
    // An empty body still gets a block, as a message of no bytes would.
    if (size == 0)
        return growTo(1) ? IoResult{} : failed;
    size_t got = 0;
    while (got < size) {
        // Each piece at most doubles what has arrived, so the block stays
        // within twice the bytes received.
        const size_t end = got == 0 ? std::min(size, kFirstPiece) : std::min(size, 2 * got);
        if (!growTo(end))
            return failed;
        IoResult result = readExact(transport, stop, block_.get() + got, end - got);
        if (result.status != IoResult::Status::Done)
            return result;
        got = end;
    }
    IoResult done;
    done.bytes = size;
    return done;
}

HubMessage FrameBody::take()
{
    // A kept block may be longer than this body.
    if (capacity_ != size_ && size_ != 0 && block_.resize(size_)) {
        budget_.removeHeld(capacity_);
        budget_.addHeld(size_);
        capacity_ = size_;
    }
    HubMessage message = std::move(block_);
    budget_.removeHeld(capacity_);
    capacity_ = 0;
    finish();
    return message;
}

FrameShare FrameBody::takeShare()
{
    FrameShare share(budget_, message_);
    shared_ -= message_;
    message_ = 0;
    return share;
}

void FrameBody::finish()
{
    if (shared_ != 0) {
        budget_.release(shared_);
        shared_ = 0;
    }
    message_ = 0;
    if (capacity_ > kKeep)
        freeBlock();
}
