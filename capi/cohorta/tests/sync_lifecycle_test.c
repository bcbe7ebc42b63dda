/* The synchronisation C interface from a C program over the shipped
 * libcohorta-c: the answers for a null context, the lifecycle edge cases,
 * and, with no IEEE 1394 bus on the machine, a started manager reaching the
 * status "fewer than two buses". The manager's bus manager also looks for
 * GigE cameras, so the program runs in a private network namespace. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "cohorta-c/sync.h"

static int g_failures = 0;

static void Expect(const char* what, long got, long expected)
{
    if (got != expected) {
        printf("FAIL %s: %ld, expected %ld\n", what, got, expected);
        ++g_failures;
    } else {
        printf("ok   %s: %ld\n", what, got);
    }
}

static void SleepMs(long ms)
{
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

/* Polls the status until it is `wanted`; the last status seen. */
static int WaitForStatus(syncContext context, int wanted, long timeoutMs)
{
    long waited = 0;
    int status = syncGetStatus(context);
    while (status != wanted && waited < timeoutMs) {
        SleepMs(10);
        waited += 10;
        status = syncGetStatus(context);
    }
    return status;
}

int main(void)
{
    syncContext context = NULL;
    syncContext second = NULL;

    if (getenv("QV2_IN_NETNS") == NULL) {
        printf("SKIPPED: the bus manager looks for GigE cameras: only inside a private "
               "network namespace\n");
        return 77;
    }

    /* A null context. */
    Expect("create into a null output", syncCreateContext(NULL), 4);
    Expect("destroy null", syncDestroyContext(NULL), 4);
    Expect("start null", syncStart(NULL), 4);
    Expect("stop null", syncStop(NULL), 4);
    Expect("rescan null", syncRescanMasterTimingBus(NULL), 4);
    Expect("status null", syncGetStatus(NULL), 10);
    Expect("time since synced null is 0.0", syncGetTimeSinceSynced(NULL) == 0.0, 1);
    Expect("timing bus null", syncIsTimingBusConnected(NULL), 0);
    Expect("enable cross-PC null", syncEnableCrossPCSynchronization(NULL), 0);
    Expect("disable cross-PC null", syncDisableCrossPCSynchronization(NULL), 0);
    Expect("query cross-PC null", syncQueryCrossPCSynchronizationSetting(NULL), 0);

    /* Created, never started. */
    Expect("create", syncCreateContext(&context), 0);
    if (context == NULL) {
        printf("FAIL no context\n");
        return 1;
    }
    Expect("status after create: created", syncGetStatus(context), 2);
    Expect("time since synced", syncGetTimeSinceSynced(context) == 0.0, 1);
    Expect("stop before start: refused", syncStop(context), 3);
    Expect("rescan before start: failed", syncRescanMasterTimingBus(context), 1);
    Expect("enable cross-PC", syncEnableCrossPCSynchronization(context), 1);
    Expect("disable cross-PC", syncDisableCrossPCSynchronization(context), 1);
    Expect("query cross-PC after a disable", syncQueryCrossPCSynchronizationSetting(context), 1);

    /* Started: no IEEE 1394 bus, so the thread ends with "fewer than two buses". */
    Expect("start", syncStart(context), 0);
    Expect("start again: refused", syncStart(context), 2);
    Expect("status without a bus: fewer than two buses", WaitForStatus(context, 8, 60000), 8);
    Expect("timing bus connected", syncIsTimingBusConnected(context), 0);
    Expect("time since synced while not in step", syncGetTimeSinceSynced(context) == 0.0, 1);
    Expect("rescan while started", syncRescanMasterTimingBus(context), 0);
    Expect("stop", syncStop(context), 0);
    Expect("status after stop: stopped", syncGetStatus(context), 3);
    Expect("stop again: refused", syncStop(context), 3);
    Expect("start after a stop", syncStart(context), 0);
    Expect("status again: fewer than two buses", WaitForStatus(context, 8, 60000), 8);

    /* Destroying a started context stops it first; a second one beside it. */
    Expect("create a second", syncCreateContext(&second), 0);
    Expect("destroy the started one", syncDestroyContext(context), 0);
    Expect("the second one is untouched", syncGetStatus(second), 2);
    Expect("destroy the second", syncDestroyContext(second), 0);

    printf("%d failed\n", g_failures);
    return g_failures == 0 ? 0 : 1;
}
