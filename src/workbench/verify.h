#pragma once
// The verify task: an apply task whose last table write ended uncertain, settled by reading that
// target table once more. The target found as planned books the table as applied, found as it
// was before the write books it as failed; found in neither state the apply task keeps awaiting
// verification, unless the user has checked the target by hand. The task never writes to the
// target and reserves nothing.
#include "platform/context/context.h"
#include "workbench/tasks.h"

namespace vorn::workbench {

// The body of "verify_plan": settles the apply task `originalTaskId` of the job's owner and
// answers the record filed for it.
taskOutcome verify(const platform::Context& ctx, const job& j, const taskRequest& request);

}  // namespace vorn::workbench
