// The limits dialog.
#include "ui/limits_dialog.h"

#include <cstdio>
#include <mutex>

#include "core/state.h"
#include "core/text.h"

// Lays out the limits dialog as a table of items and checks what the operator typed before it
// reaches serverState. The window side builds the items from limitsDialogTemplate,
// limitsDialogInit fills them from the state, and limitsDialogCommand acts on the buttons. Window
// work goes through DialogHost, so the logic here names no toolkit type. State fields are written
// under stateLock; a failed check shows a message, puts the focus on a field and stores nothing
// more.
DialogHost::~DialogHost() = default;

namespace {

constexpr unsigned LABEL = ITEM_RIGHT | ITEM_BOTTOM;
constexpr unsigned UNIT = ITEM_BOTTOM;
// ITEM_MARGIN has the border drawn outside the item's rectangle, so a field can be given the same
// 8-unit height as its label.
constexpr unsigned FIELD = ITEM_TABSTOP | ITEM_MARGIN;

// In template order, which is also the tab order: the inactive field stands above
// the total field.
const DialogItem limitsItems[] = {
    {201, DialogItemKind::GroupBox, 4, 83, 166, 38, "Clients", 0},
    {211, DialogItemKind::StaticText, 7, 103, 109, 8, "Maximum at once:", LABEL},
    {212, DialogItemKind::EntryField, 125, 103, 30, 8, "?", FIELD},
    {213, DialogItemKind::StaticText, 158, 103, 8, 8, "", UNIT},
    {221, DialogItemKind::StaticText, 7, 88, 109, 8, "Show warning at:", LABEL},
    {222, DialogItemKind::EntryField, 125, 88, 30, 8, "?", FIELD},
    {223, DialogItemKind::StaticText, 158, 88, 8, 8, "%", UNIT},
    {202, DialogItemKind::GroupBox, 4, 24, 166, 53, "Timeouts", 0},
    {241, DialogItemKind::StaticText, 7, 59, 109, 8, "End client after inactive:", LABEL},
    {242, DialogItemKind::EntryField, 125, 59, 30, 8, "?", FIELD},
    {243, DialogItemKind::StaticText, 158, 59, 8, 8, "s", UNIT},
    {231, DialogItemKind::StaticText, 7, 44, 109, 8, "End client after total:", LABEL},
    {232, DialogItemKind::EntryField, 125, 44, 30, 8, "?", FIELD},
    {233, DialogItemKind::StaticText, 158, 44, 8, 8, "s", UNIT},
    {251, DialogItemKind::StaticText, 7, 29, 109, 8, "Wait for TCP/IP start:", LABEL},
    {252, DialogItemKind::EntryField, 125, 29, 30, 8, "?", FIELD},
    {253, DialogItemKind::StaticText, 158, 29, 8, 8, "s", UNIT},
    {DIALOG_OK, DialogItemKind::PushButton, 4, 4, 55, 14, "OK", ITEM_TABSTOP | ITEM_DEFAULT},
    {DIALOG_CANCEL, DialogItemKind::PushButton, 115, 4, 55, 14, "Cancel", ITEM_TABSTOP},
};

constexpr const char *ERROR_CAPTION = "Vellaro limits error...";
constexpr const char *TRY_AGAIN =
    "Please try again.  (Or select Cancel if you do not want to change the setting.)";
constexpr const char *CROSS_RULE_MESSAGE =
    "Total client timeout must be larger than, or the same as, inactive timeout.\n\n"
    "Please try again [use 0 for no timeout].\n"
    "(Or select Cancel if you do not want to change timeouts.)";

// Ten digits, so the largest valid entry just fits the 10 characters read from a field, and it
// stays below the int32_t maximum of 2147483647.
constexpr int32_t TIMEOUT_LIMIT = 1000000000;

// Shows the error box for one check and moves the focus to the field in question.
// Returns focusId, the status of a failed OK.
int limitsReportError(DialogHost &host, const char *message, int focusId) {
    // Ending the dialog does not destroy it: the host object lives until the modal run returns, so
    // the focus call below still has its target.
    if (host.retryCancelBox(message, ERROR_CAPTION) == BOX_CANCEL) host.endDialog(DIALOG_CANCEL);
    host.setItemFocus(focusId);
    return focusId;
}

// format must hold exactly two %s: the operator's text first, then TRY_AGAIN. Longer results would
// be cut to 255 characters.
int limitsReportFieldError(DialogHost &host, const char *format, const char *fieldText, int focusId) {
    char message[256];
    snprintf(message, sizeof message, format, fieldText, TRY_AGAIN);
    return limitsReportError(host, message, focusId);
}

// Both bounds are inclusive. INVALID_NUMBER is tested by itself, so a text that did not parse
// fails whatever bounds are passed.
bool inRange(int32_t n, int32_t low, int32_t high) { return n != INVALID_NUMBER && n >= low && n <= high; }

// The caller checks the range first: a negative value would wrap in the cast, -1 becoming
// 4294967295. The lock is taken although the field is atomic, so that code holding stateLock sees
// no change midway.
void storeUnderLock(std::atomic<uint32_t> &field, int32_t value) {
    std::lock_guard<std::mutex> hold(stateLock);
    field = static_cast<uint32_t>(value);
}

}  // namespace

const DialogTemplate limitsDialogTemplate = {
    LIMITS_DIALOG, 12, 72, 175, 125, "Vellaro limits", limitsItems,
    static_cast<int>(sizeof limitsItems / sizeof limitsItems[0]),
};

void limitsDialogInit(DialogHost &host) {
    const ServerState &s = serverState;
    // Each value is copied once, as the dialog opens; a later change in serverState does not
    // appear in the fields.
    struct {
        int id;
        uint32_t value;
    } fields[] = {
        {ITEM_MAX_CLIENTS, s.maxClients},       {ITEM_WARN_PERCENT, s.warnPercent},
        {ITEM_TOTAL_TIMEOUT, s.totalTimeout},   {ITEM_INACTIVE_TIMEOUT, s.inactiveTimeout},
        {ITEM_STARTUP_WAIT, s.startupWait},
    };
    for (const auto &f : fields) host.setTextLimit(f.id, LIMITS_TEXT_LIMIT);
    for (const auto &f : fields) {
        // The longest %d text is 11 characters (-2147483648), which with its NUL fits in 16 bytes.
        char text[16];
        snprintf(text, sizeof text, "%d", static_cast<int>(f.value));
        host.setItemText(f.id, text);
    }
    host.setDialogIcon();
}

int limitsDialogCommand(DialogHost &host, int command) {
    if (command == DIALOG_CANCEL) {
        host.endDialog(DIALOG_CANCEL);
        return 0;
    }
    // All five texts are taken before the first check, so one OK judges a single snapshot. After a
    // failure and Retry, the next OK starts again from the first field.
    char maxText[LIMITS_READ_SIZE], warnText[LIMITS_READ_SIZE], totalText[LIMITS_READ_SIZE],
        inactiveText[LIMITS_READ_SIZE], waitText[LIMITS_READ_SIZE];
    host.readItemText(ITEM_MAX_CLIENTS, maxText, sizeof maxText);
    host.readItemText(ITEM_WARN_PERCENT, warnText, sizeof warnText);
    host.readItemText(ITEM_TOTAL_TIMEOUT, totalText, sizeof totalText);
    host.readItemText(ITEM_INACTIVE_TIMEOUT, inactiveText, sizeof inactiveText);
    host.readItemText(ITEM_STARTUP_WAIT, waitText, sizeof waitText);

    // Each value is stored as soon as it passes; a later failure leaves it stored.
    int32_t n = parseNumber(maxText);
    // Zero is refused here, unlike in the other fields, so the client limit is at least 1.
    if (!inRange(n, 1, 1000000))
        return limitsReportFieldError(host, "'%s' is not valid for maximum clients.\n\n%s", maxText,
                                      ITEM_MAX_CLIENTS);
    storeUnderLock(serverState.maxClients, n);

    n = parseNumber(warnText);
    if (!inRange(n, 0, 100))
        return limitsReportFieldError(host, "'%s' is not a valid warning threshold percentage.\n\n%s",
                                      warnText, ITEM_WARN_PERCENT);
    storeUnderLock(serverState.warnPercent, n);

    int32_t total = parseNumber(totalText);
    if (!inRange(total, 0, TIMEOUT_LIMIT))
        return limitsReportFieldError(host, "'%s' seconds is not a valid timeout for clients.\n\n%s",
                                      totalText, ITEM_TOTAL_TIMEOUT);
    // The total is still only in a local variable here: neither time-out may be stored until both
    // have passed and have been compared.
    int32_t inactive = parseNumber(inactiveText);
    if (!inRange(inactive, 0, TIMEOUT_LIMIT))
        return limitsReportFieldError(host,
                                      "'%s' seconds is not a valid inactive timeout for clients.\n\n%s",
                                      inactiveText, ITEM_INACTIVE_TIMEOUT);
    // Zero means no total timeout, so it passes with any inactive value. Total 60 with inactive 90
    // is refused; 60 with 60 passes.
    if (total > 0 && total < inactive) return limitsReportError(host, CROSS_RULE_MESSAGE, ITEM_TOTAL_TIMEOUT);
    {
        // The watchdog reads the pair; it must never see one without the other.
        std::lock_guard<std::mutex> hold(stateLock);
        // storeUnderLock cannot be used here: it would lock stateLock a second time in the same
        // thread, and called without this lock it would release it between the two stores.
        serverState.totalTimeout = static_cast<uint32_t>(total);
        serverState.inactiveTimeout = static_cast<uint32_t>(inactive);
    }

    n = parseNumber(waitText);
    if (!inRange(n, 0, TIMEOUT_LIMIT))
        return limitsReportFieldError(host, "'%s' seconds is not valid for startup wait for TCP/IP.\n\n%s",
                                      waitText, ITEM_STARTUP_WAIT);
    storeUnderLock(serverState.startupWait, n);

    // Reached only when all five fields have passed and been stored.
    host.endDialog(DIALOG_OK);
    return 0;
}
