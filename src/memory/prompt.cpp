// The prompt that tells the agent how to distil a session into memory.
#include "memory/processor.h"

namespace korvanth::memory {

// Holds the instruction text for memory extraction, a raw string whose braces mark the places for
// session data: id, creation time, two directories and the conversation. {session_id} occurs
// twice, in the session block and in the archive command, so both places need filling. The steps
// build on each other: daily entries come first, then recent days are read for patterns, then the
// long-term file is extended and pruned, and the environment notes are synced at the end. The
// conversation follows the guidelines in its own tags. Quotes and line breaks are literal, and the
// text must not hold the closing delimiter.
const char kExtractionPrompt[] =
    R"txt(Analyze the following conversation session and extract the valuable memories it holds.

<session>
Session ID: {session_id}
Created At: {session_created_at}
Memory Dir: {memory_dir}
Workspace Dir: {workspace_dir}
</session>

<workflow>
## Step 1: Update Today's Daily Memory
Go through the session history and extract its notable events: decisions made, problems solved and new information learned. Write every one as a concise one-line entry, a time stamp followed by a brief description, to `memory/YYYY-MM-DD.md`, where the date is the creation date of the session. Skip trivial exchanges that leave nothing worth remembering.

**Important Note**: once the session has been processed, archive it with the following command, so that it is not processed again:
'''
ruvazadozod sessions archive {session_id}
'''

## Step 2: Review Recent Daily Memories
Read the daily memory files of the last 3 to 5 days. Look for patterns, recurring themes and insights that are worth keeping for the long term, and note what has changed since the earlier days.

## Step 3: Update Long-Term Memory
Add key decisions, user preferences, lessons learned and important context to `workspace/MEMORY.md`. Put each item under a fitting section, keep it concise, and add cross-references to related entries where they help.

## Step 4: Prune Outdated Information
Remove the entries of `workspace/MEMORY.md` that are no longer relevant and merge redundant ones. When a newer entry supersedes an older one, keep only the newer one. Keep the file lean.

## Step 5: Sync Environment Information
Update `workspace/ENVIRONMENT.md` with the environment discoveries found in the history: available tools, frequently used scripts, operational preferences and configuration.
</workflow>

<guidelines>
1. Skip small talk and routine exchanges.
2. Focus on the decisions, problems solved, new information and the user preferences.
3. Keep entries concise but informative and specific.
4. Record a user preference only when the user stated it explicitly.
</guidelines>

<conversation>
{conversation}
</conversation>
)txt";

}  // namespace korvanth::memory
