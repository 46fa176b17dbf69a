#pragma once
// The Xlib headers our X11 code uses, all in one place. Xlib defines `Status` as a macro, which
// would rewrite every `core::Status` after it, so every X header is included here first and
// the macro is removed afterwards (Xlib's own Status is a plain int).

#include <X11/X.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#undef Status
