// Named result numbers that callers compare or return. The values are the
// ones the rest of the system speaks (Win32 errors, wait results, HRESULTs,
// NTSTATUS, socket errors); the names are kept so code reads like its callers.
//
// Result codes are compared by callers and peers: their values never change.
#pragma once

#include <cstdint>

namespace plat {

// Win32 error numbers.
inline constexpr uint32_t ERROR_SUCCESS = 0;
// Each group below is a number space of its own, and the same digit can mean opposite things: 1 is
// a failure here but the success code S_FALSE among the HRESULTs.
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
// SendWindowMessage returns this when the window's answer is not exactly eight bytes long.
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
// HresultFromWin32 turns this 14 (0xE) into E_OUTOFMEMORY, while ERROR_NOT_ENOUGH_MEMORY, 8,
// becomes 0x80070008, so the two compare differently once converted.
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
// Window::ServeSender takes this result as a sender that has gone and drops its end without a
// trace line.
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_BAD_PIPE = 230;
inline constexpr uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
// The same number as WSA_OPERATION_ABORTED below, so an aborted operation compares equal under
// either name.
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
// Overlapped I/O that has started and will finish later reports this, so it must not be handled as
// a failed operation.
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_CANTOPEN = 1011;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;  // 0x431
inline constexpr uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
// A wait that runs out gives WAIT_TIMEOUT, 258, and a socket WSAETIMEDOUT, 10060; a check for one
// of the three does not catch the others.
inline constexpr uint32_t ERROR_TIMEOUT = 1460;

// Wait results.
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;
// SendWindowMessage returns this among ERROR_ values, which stays unambiguous because no ERROR_
// constant above is 258.
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
// The same bits as WAIT_FAILED, but this one is a timeout passed in and that one a result handed
// back.
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// HRESULTs.
inline constexpr uint32_t S_OK = 0;
// A success code that is not zero, so a comparison with S_OK takes it for a failure. The type is
// unsigned, so failure shows in the top bit (0x80000000) and never as a value below zero.
inline constexpr uint32_t S_FALSE = 1;
inline constexpr uint32_t E_NOTIMPL = 0x80004001u;
inline constexpr uint32_t E_POINTER = 0x80004003u;
inline constexpr uint32_t E_FAIL = 0x80004005u;
inline constexpr uint32_t E_UNEXPECTED = 0x8000FFFFu;
// This and the next three equal HresultFromWin32 of 5, 6, 14 and 87 (0x57).
inline constexpr uint32_t E_ACCESSDENIED = 0x80070005u;
inline constexpr uint32_t E_HANDLE = 0x80070006u;
inline constexpr uint32_t E_OUTOFMEMORY = 0x8007000Eu;
inline constexpr uint32_t E_INVALIDARG = 0x80070057u;

// A Win32 error as an HRESULT: 0 stays 0, c becomes 0x80070000 | (c & 0xFFFF).
constexpr uint32_t HresultFromWin32(uint32_t error) {
  // Without the zero case, success would become the failure 0x80070000. ERROR_NOT_FOUND, 1168 or
  // 0x490, gives 0x80070490. The mask keeps only the low 16 bits, so a value that is already an
  // HRESULT may change: E_FAIL would come out as 0x80074005.
  return error == 0 ? 0u : (0x80070000u | (error & 0xFFFFu));
}

// NTSTATUS values used by the drivers and the simulated kernel.
inline constexpr int32_t STATUS_SUCCESS = 0;
// Positive, so NtSuccess accepts it although the operation has not finished; callers that need the
// outcome must compare with it first.
inline constexpr int32_t STATUS_PENDING = 0x00000103;
inline constexpr int32_t STATUS_TIMEOUT = 0x00000102;
inline constexpr int32_t STATUS_BUFFER_OVERFLOW = static_cast<int32_t>(0x80000005u);
// The literal does not fit a signed 32-bit value; the cast keeps its bits, giving -1073741823, and
// that sign is what NtSuccess tests.
inline constexpr int32_t STATUS_UNSUCCESSFUL = static_cast<int32_t>(0xC0000001u);
inline constexpr int32_t STATUS_NOT_IMPLEMENTED = static_cast<int32_t>(0xC0000002u);
inline constexpr int32_t STATUS_INVALID_HANDLE = static_cast<int32_t>(0xC0000008u);
inline constexpr int32_t STATUS_INVALID_PARAMETER = static_cast<int32_t>(0xC000000Du);
inline constexpr int32_t STATUS_NO_SUCH_DEVICE = static_cast<int32_t>(0xC000000Eu);
inline constexpr int32_t STATUS_INVALID_DEVICE_REQUEST = static_cast<int32_t>(0xC0000010u);
inline constexpr int32_t STATUS_ACCESS_DENIED = static_cast<int32_t>(0xC0000022u);
inline constexpr int32_t STATUS_BUFFER_TOO_SMALL = static_cast<int32_t>(0xC0000023u);
inline constexpr int32_t STATUS_INSUFFICIENT_RESOURCES = static_cast<int32_t>(0xC000009Au);
inline constexpr int32_t STATUS_NOT_SUPPORTED = static_cast<int32_t>(0xC00000BBu);
inline constexpr int32_t STATUS_CANCELLED = static_cast<int32_t>(0xC0000120u);
inline constexpr int32_t STATUS_DEVICE_NOT_CONNECTED = static_cast<int32_t>(0xC000009Du);
inline constexpr int32_t STATUS_INVALID_DEVICE_STATE = static_cast<int32_t>(0xC0000184u);
inline constexpr int32_t STATUS_NOT_FOUND = static_cast<int32_t>(0xC0000225u);

// Tests the sign bit alone: 0x102 and 0x103 pass, while the warning STATUS_BUFFER_OVERFLOW,
// 0x80000005, is refused like the 0xC0000000 errors.
constexpr bool NtSuccess(int32_t status) { return status >= 0; }

// Socket errors.
inline constexpr int WSAEINTR = 10004;
// Socket errors are 10000 plus the BSD errno, not the Linux one: ECONNRESET is 104 on Linux but
// 10054 here, so an errno needs a mapping and not an addition.
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASERVICE_NOT_FOUND = 10108;
inline constexpr int WSA_OPERATION_ABORTED = 995;

}  // namespace plat
