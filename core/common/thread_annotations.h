// Clang's thread-safety attributes under names of our own. Clang checks them
// with -Wthread-safety (scripts/test.sh runs that pass); other compilers see
// nothing. core/common/mutex.h gives the mutex and lock types that carry them.
//
//   QV2_GUARDED_BY(m)        the member is read and written only under m
//   QV2_PT_GUARDED_BY(m)     what the pointer member points to, likewise
//   QV2_REQUIRES(m...)       the caller holds m
//   QV2_EXCLUDES(m...)       the caller does not hold m (the function takes it)
//   QV2_ACQUIRED_AFTER(m...) lock order: this mutex is taken after m
//   QV2_ACQUIRED_BEFORE(m...) lock order: this mutex is taken before m
#pragma once

#include "core/common/private.h"

#if defined(__clang__)
#define QV2_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV2_THREAD_ANNOTATION(x)
#endif

#define QV2_CAPABILITY(name) QV2_THREAD_ANNOTATION(capability(name))
#define QV2_SCOPED_CAPABILITY QV2_THREAD_ANNOTATION(scoped_lockable)
#define QV2_GUARDED_BY(m) QV2_THREAD_ANNOTATION(guarded_by(m))
#define QV2_PT_GUARDED_BY(m) QV2_THREAD_ANNOTATION(pt_guarded_by(m))
#define QV2_ACQUIRED_AFTER(...) QV2_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QV2_ACQUIRED_BEFORE(...) QV2_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV2_REQUIRES(...) QV2_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV2_EXCLUDES(...) QV2_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV2_ACQUIRE(...) QV2_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV2_RELEASE(...) QV2_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV2_TRY_ACQUIRE(...) QV2_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV2_RETURN_CAPABILITY(m) QV2_THREAD_ANNOTATION(lock_returned(m))
#define QV2_NO_THREAD_SAFETY_ANALYSIS QV2_THREAD_ANNOTATION(no_thread_safety_analysis)
