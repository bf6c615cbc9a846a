// Cost of one publish on the event bus: 40 handlers of one id (every handler
// runs), and 40 handlers spread over the ids of a play session (a publish
// reaches only its own few). Target: <= 300 ns per publish with 40 handlers.
#include <benchmark/benchmark.h>

#include <vector>

#include "service/event_service.h"

namespace {

struct Owner {
    int calls = 0;
    bool onLogin(LoginEvent*) {
        ++calls;
        return true;
    }
    bool onQueue(QueueIndexEvent*) {
        ++calls;
        return true;
    }
};

void BM_PublishFortyHandlersOneId(benchmark::State& state) {
    EventService bus;
    std::vector<Owner> owners(40);
    for (Owner& owner : owners) bus.subscribe(kLoginEventId, &owner, &Owner::onLogin);
    LoginEvent event;
    for (auto _ : state) benchmark::DoNotOptimize(bus.publish(&event));
    state.counters["handlers"] = static_cast<double>(bus.handlerCount());
}
BENCHMARK(BM_PublishFortyHandlersOneId);

void BM_PublishFortyHandlersSpread(benchmark::State& state) {
    EventService bus;
    std::vector<Owner> owners(20);
    for (Owner& owner : owners) {
        bus.subscribe(kLoginEventId, &owner, &Owner::onLogin);
        bus.subscribe(kQueueIndexEventId, &owner, &Owner::onQueue);
    }
    // 40 entries in all; 20 more ids with no handler around them would not
    // change the lookup, which goes straight to the id's range.
    QueueIndexEvent event;
    for (auto _ : state) benchmark::DoNotOptimize(bus.publish(&event));
}
BENCHMARK(BM_PublishFortyHandlersSpread);

void BM_PublishNoHandler(benchmark::State& state) {
    EventService bus;
    std::vector<Owner> owners(40);
    for (Owner& owner : owners) bus.subscribe(kLoginEventId, &owner, &Owner::onLogin);
    SignelCloseEvent event;
    for (auto _ : state) benchmark::DoNotOptimize(bus.publish(&event));
}
BENCHMARK(BM_PublishNoHandler);

// The publish helper: allocation, publish and release of the event.
void BM_PublishLoginOutHelper(benchmark::State& state) {
    EventService bus;
    std::vector<Owner> owners(40);
    for (Owner& owner : owners) bus.subscribe(kLoginEventId, &owner, &Owner::onLogin);
    for (auto _ : state) bus.publishLoginOutEvent(0);
}
BENCHMARK(BM_PublishLoginOutHelper);

}  // namespace
