/*
 * Keeps one shared timing; writes through the reference reach later callers.
 */
#include "form/sms_countdown.h"

SmsCountdownTiming& smsCountdownTiming() {
    static SmsCountdownTiming timing;
    return timing;
}
