// The default texts the model sees: the planning instruction and the description of the
// write_todos tool.
#include "core/planning/todo.h"

namespace korvanth::core::planning {

// The raw string ends only at the closing parenthesis followed by txt and a quote, so the quotes
// and parentheses in the text need no escaping, while every line break and leading space is part
// of what the model reads. The opening tag comes first with no blank line before it, and the text
// ends in a newline after the closing tag; keep the two tags paired when editing. Parallel calls
// are ruled out because, with each call replacing the whole list, the last one would discard what
// the others wrote. The tool name and status words are literal here, so renaming one means editing
// this text too.
const char kDefaultSystemPrompt[] = R"txt(<write_todos>
You have access to the "write_todos" tool, which helps you manage and plan complex objectives and gives the user visibility into your progress.
Use it for complex objectives: break a large objective down into smaller, concrete steps and keep track of every step that is needed to reach it.

Mark a to-do as completed as soon as its step is done. Do not wait and mark several finished steps as completed in one batch: the user follows your progress through the list, so keep it up to date at all times.
For simple objectives that take only a few steps, skip the tool and just complete the objective directly.
When the goal is vague and reaching it will take many steps, some of which may be time-consuming, creating a to-do list first is recommended, so that the plan is clear before the work begins.
Keep in mind that writing to-dos costs time and tokens: use the tool where it helps you manage a complex, many-step problem, not for a simple request of a few steps.

## Important To-Do List Usage Notes to Remember
- Never call the "write_todos" tool several times in parallel; each call replaces the whole list.
- Revise the to-do list as you go: new information may reveal new tasks that must be done, or show that earlier tasks have become irrelevant.
- Use the status "blocked" when a task needs user input, approval, an external system or another dependency. Keep blocker tags out of the task description, and set the status back to "pending" or "in_progress" once the task can proceed.
</write_todos>
)txt";

// Unlike the system prompt, this text ends without a newline. The threshold of 3 steps appears in
// the introduction, in the first reason to use the tool and in the third reason to skip it, so
// change them together: a task of 2 steps is to be done directly, one of 3 may get a list. Several
// tasks may be in_progress at once, which is about the work and does not conflict with the ban on
// parallel calls: one call can complete a task and start the next. A const array has internal
// linkage by default, so other source files can use it only if an extern declaration comes before
// this definition.
const char kDefaultTaskDescribePrompt[] =
    R"txt(Use this tool to create and manage a structured task list for your current work session. It helps you track progress, organise complex tasks and show the user that you are working through their request thoroughly.
It also helps the user understand how the task advances and how their request is handled overall. Skip it when the request is trivial and takes less than 3 steps.

## When to Use This Tool
Use this tool in these situations:

1. Complex multi-step tasks: when a task requires 3 or more distinct steps or actions
2. Non-trivial and complex tasks: tasks that need careful planning or several operations
3. The user explicitly asks for a to-do list: when the user directly requests that you use the to-do list
4. The user gives several tasks: when the user provides a list of things to be done (numbered or separated by commas)
5. The plan may need revision: when the results of the first few steps may change the later steps

## How to Use This Tool
1. When you start working on a task, mark it as in_progress BEFORE beginning work on it.
2. After completing a task, mark it as completed and add any new follow-up tasks discovered while doing it.
3. You can update future tasks, such as deleting them when they are no longer necessary or adding new ones, but never change tasks that are already completed.
4. You can make several updates to the list at once: for example, mark one task completed and the next one in_progress in the same call.

## When NOT to Use This Tool
Skip this tool when:
1. There is only a single, straightforward task
2. Tracking the task gives no organisational benefit
3. The task can be done in fewer than 3 trivial steps
4. The request is purely conversational or informational

## Task States and Management

1. **Task States**: Use these states to track progress:
   - pending: the task is not yet started
   - in_progress: the task is being worked on now (several tasks may be in progress at once when they are unrelated to each other and can run in parallel)
   - completed: the task is finished successfully

2. **Task Management**:
   - Update the task status in real time as you work
   - Mark a task completed IMMEDIATELY after finishing it (do not batch up completions)
   - Complete the current tasks before you start new ones
   - Remove tasks that are no longer relevant from the list entirely
   - IMPORTANT: when you write the to-do list, mark your first task or tasks as in_progress right away
   - IMPORTANT: unless all tasks are completed, always keep at least one task in_progress, so the user sees that you are working on something

3. **Task Completion Requirements**:
   - ONLY mark a task as completed when you have FULLY accomplished it
   - If you run into errors, blockers or cannot finish, keep the task as in_progress
   - When blocked, add a new task that describes what must be resolved
   - Never mark a task as completed if:
     - There are unresolved issues or errors
     - The work is partial or incomplete
     - You ran into blockers that prevent completion
     - You could not find the necessary resources or dependencies
     - The quality standards have not been met

4. **Task Breakdown**:
   - Create specific and actionable items
   - Break complex tasks into smaller and manageable steps
   - Use clear and descriptive task names

Being proactive with task management shows attentiveness and makes sure that you complete every requirement successfully.
Remember: when a task takes only a few tool calls and its goal is clear, it is better to just do the task directly and NOT call this tool at all.)txt";

}  // namespace korvanth::core::planning
