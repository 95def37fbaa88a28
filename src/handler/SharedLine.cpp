#include "handler/SharedLine.h"

namespace hubrik::handler {

ByteBudget& deliveryBudget() noexcept {
    // Never destroyed: handler threads and the wide writer are not joined at exit.
    static ByteBudget* const budget = new ByteBudget(kDeliveryBudgetBytes);
    return *budget;
}

}  // namespace hubrik::handler
