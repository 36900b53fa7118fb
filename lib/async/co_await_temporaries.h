#pragma once
// g++ 12 mishandles two kinds of temporary inside a co_await expression
// when the coroutine suspends there:
//   - a braced list (std::initializer_list, a braced vector or pair list):
//     its temporaries end their life too early, so the awaited operation
//     reads freed memory;
//   - a lambda: the closure is destroyed twice, so what it owns (a
//     shared_ptr, a moved-in container) is released once too often.
// So such values are built, and named, before the co_await: a local
// variable, or a helper that returns the finished value (db/db.h's where()).
// Code that does so says "built outside the co_await" and points here.
