#pragma once

// Lets one driver operation run at a time. Coroutines on the main thread await acquire() before they touch the
// driver and release it when done; waiters get their turn in arrival order. Once closed (the controller is
// quitting or gone) every pending and later acquisition ends with false, so nothing further starts. The gate is
// held through a shared_ptr by every waiter, so it outlives the controller while a coroutine still awaits it.

#include <coroutine>
#include <deque>
#include <memory>

namespace quandrel {

class OperationGate : public std::enable_shared_from_this<OperationGate> {
public:
    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<OperationGate> gate) : m_gate(std::move(gate)) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiter);
        // True when the caller now holds the gate; false when the gate was closed.
        bool await_resume() const;

    private:
        std::shared_ptr<OperationGate> m_gate;
    };

    Awaiter acquire() { return Awaiter(shared_from_this()); }
    // Hands the gate to the longest waiter (resumed from the event loop, not from inside this call) or frees it.
    void release();
    // Refuses every pending and later acquisition. Pending waiters resume from the event loop with false.
    void close();

    bool busy() const { return m_busy; }
    bool closed() const { return m_closed; }

private:
    static void resumeLater(std::coroutine_handle<> waiter);

    bool m_busy = false;
    bool m_closed = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

// Releases the gate when the holding coroutine leaves its scope, on every way out.
class OperationGateHold {
public:
    explicit OperationGateHold(std::shared_ptr<OperationGate> gate) : m_gate(std::move(gate)) {}
    ~OperationGateHold() { m_gate->release(); }
    OperationGateHold(const OperationGateHold&) = delete;
    OperationGateHold& operator=(const OperationGateHold&) = delete;

private:
    std::shared_ptr<OperationGate> m_gate;
};

} // namespace quandrel
