// SPDX-License-Identifier: MIT
// Windows error codes as the C runtime's error numbers, so that a failed
// Win32 call is reported with the same message as a failed runtime call.

#ifndef QUELMIX_WIN_ERROR_H_
#define QUELMIX_WIN_ERROR_H_

namespace quelmix {

/// The errno value the C runtime gives for a Win32 error code.
int ErrnoFromWin32(unsigned long code);

}  // namespace quelmix

#endif  // QUELMIX_WIN_ERROR_H_
