#include "usb/UsbipSocket.h"

#include <sys/socket.h>
#include <unistd.h>

UsbipSocket::~UsbipSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void UsbipSocket::shutdown()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

long UsbipSocket::send(const void* bytes, size_t size) { return ::send(fd_, bytes, size, MSG_NOSIGNAL); }
