/* The receiver update engine's interface: plain C, so that any host can use it.
 *
 * The engine finds the Arvex receivers, the wireless devices paired to them and receivers
 * that sit in their bootloader, gives each a numeric handle, reports every change through
 * one callback, and runs firmware update jobs one at a time. It is started once with
 * Rova_Initialize and lives until the process ends.
 *
 * Texts in device records are NUL-terminated UTF-16 in fixed arrays. */
#ifndef ARVEX_ENGINE_ROVA_API_H
#define ARVEX_ENGINE_ROVA_API_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Handles ----
 * Top byte: 255 for receivers and bootloader-mode devices, the device index on its
 * receiver (1 to 6) for a wireless device. Low 24 bits: a process-wide registration
 * counter. 0 means "none". */
typedef uint32_t ROVA_HANDLE;
#define ROVA_NO_HANDLE ((ROVA_HANDLE)0)
#define ROVA_RECEIVER_CLASS 255u
/* The generic receiver, described by the constant record of Rova_DefaultDeviceInfo. */
#define ROVA_GENERIC_RECEIVER ((ROVA_HANDLE)0xFFFFFFFFu)

/* ---- Status codes: the result of every function and of every update job ---- */
typedef int32_t ROVASTATUS;
#define ROVA_SUCCESS 0
#define ROVA_INVALID_PARAM 1
#define ROVA_INVALID_HANDLE 2
#define ROVA_NOT_SUPPORTED 3
#define ROVA_NO_FW_UPDATE 4
#define ROVA_NEGATIVE_ANSWER 5
#define ROVA_POSITIVE_ANSWER 6
#define ROVA_LOW_BATTERY 7
#define ROVA_DEVICE_ERROR 8
#define ROVA_TOO_MANY_DEVICES 9
#define ROVA_LINK_LOSS 10
#define ROVA_RESOURCE_ERROR 11
#define ROVA_GENERIC_DFU_ERROR 12
#define ROVA_CRITICAL_ERROR 13
#define ROVA_DFU_IN_PROGRESS 14

/* ---- Event codes passed to the callback ---- */
typedef int32_t ROVA_EVENT;
#define ROVA_EVT_DEVICE_ARRIVAL 0      /* param: the device's Parent (0 for receivers) */
#define ROVA_EVT_DEVICE_REMOVAL 1      /* param: its DevType; 0 at the end of an update */
#define ROVA_EVT_ENUMERATIONCOMPLETE 2 /* handle 0, param 0 */
#define ROVA_EVT_WIRELESS_STATUS 3     /* param: wireless status */
#define ROVA_EVT_DFU_PROGRESS 4        /* param: percent, 1 to 100 */
#define ROVA_EVT_DFU_BATTERY_CHECK 5   /* param: 1 or 2 */
#define ROVA_EVT_DFU_STATUS_CHANGED 6  /* param: DFU status */
#define ROVA_EVT_BATTERY_STATUS 7      /* param: battery code */
#define ROVA_EVT_USER_ACTIVITY 8       /* defined for hosts; never raised */
#define ROVA_EVT_DEVICE_POWER_UP 9     /* param: 0 */
#define ROVA_EVT_DFU_MILESTONE 10      /* param: milestone code */
#define ROVA_EVT_PAIRINGSTATUS 11      /* param: pairing result */

/* ---- Wireless status (ROVA_EVT_WIRELESS_STATUS and RadioStatus) ---- */
#define ROVA_ACTIVE 0
#define ROVA_LINKLOSS 1
#define ROVA_DFUMODE 2
#define ROVA_IDLE 3
#define ROVA_SCANNING 4
#define ROVA_LOCKIDLE 3    /* a receiver whose pairing lock is closed */
#define ROVA_OPENLOCK 4    /* a receiver whose pairing lock is open */
#define ROVA_NOT_QUERIED 5 /* a wireless device that is not queried further */

/* ---- DFU status (ROVA_EVT_DFU_STATUS_CHANGED and DFUStatus) ---- */
#define ROVA_DFU_STATUS_UNKNOWN 0
#define ROVA_DFU_STATUS_UPTODATE 1
#define ROVA_DFU_STATUS_AVAILABLE 2
#define ROVA_DFU_STATUS_INPROGRESS 3
#define ROVA_DFU_STATUS_FAILED 4
#define ROVA_DFU_STATUS_NORECOVERY 5
#define ROVA_DFU_STATUS_DONE 6
#define ROVA_DFU_STATUS_CRITICAL 7

/* ---- Device kinds (DevType) ---- */
#define ROVA_DEVTYPE_RECEIVER 0
#define ROVA_DEVTYPE_MOUSE 1
#define ROVA_DEVTYPE_KEYBOARD 2
#define ROVA_DEVTYPE_NUMPAD 3
#define ROVA_DEVTYPE_BOOTLOADER 4 /* a device in bootloader mode reached as a plain HID device */
#define ROVA_DEVTYPE_UNKNOWN 255

/* ---- Device record ---- */
#define ROVA_TEXT_LENGTH 80

typedef struct ROVA_DEVICE_INFO {
  int32_t DevType;
  uint32_t Parent;   /* receiver of a wireless device; 0 otherwise */
  int32_t RadioType; /* receiver family code, or the wireless protocol */
  uint32_t ModelID;  /* receivers: USB vendor id << 16 | product id */
  char16_t Name[ROVA_TEXT_LENGTH];
  int32_t RadioStatus;
  int32_t Flags;
  int32_t Slider;
  int32_t DFUStatus;
  int32_t Battery;
  char16_t SN[ROVA_TEXT_LENGTH];
  char16_t FW[ROVA_TEXT_LENGTH];     /* "%s_%03x_%03x_%05x": prefix, number, release, build */
  char16_t NextFW[ROVA_TEXT_LENGTH]; /* same form: the newest firmware on offer */
  char16_t BL[ROVA_TEXT_LENGTH];     /* "BL_%03x_%03x" */
} ROVA_DEVICE_INFO;

/* ---- Callback ----
 * Called on an engine thread, never two at once, in the order the events happened: on the
 * thread that produced the event, or, when another engine thread was handing over an event
 * at that moment, on that thread right after. No engine lock is held while it runs, so it may
 * call the functions below; those that would have to wait for an engine thread (a job's end)
 * answer at once instead. It should return quickly. The result is ignored. */
typedef int (*ROVA_EVENT_CALLBACK)(void* context, ROVA_HANDLE handle, ROVA_EVENT event,
                                   uint32_t param);

/* ---- Functions ---- */

/* Starts the engine once: 0, or 3 when it was already started. When the platform's HID
 * support is missing the engine stays inert (no event will ever arrive) and 11 is returned;
 * a later call may try again. */
ROVASTATUS Rova_Initialize(ROVA_EVENT_CALLBACK callback, void* context);

/* Copies the record of a live device; false for an unknown handle. */
bool Rova_GetDeviceInfo(ROVA_HANDLE handle, ROVA_DEVICE_INFO* info);

/* The constant record of ROVA_GENERIC_RECEIVER. */
const ROVA_DEVICE_INFO* Rova_DefaultDeviceInfo(void);

/* Unpairs a wireless device from its receiver (3 for any other handle). */
ROVASTATUS Rova_DisconnectDevice(ROVA_HANDLE handle);

/* Opens a receiver's pairing lock for 30 seconds (3 for any other handle). */
ROVASTATUS Rova_OpenPairingLock(ROVA_HANDLE handle);

/* Starts a forced update of a receiver, bootloader-mode device or wireless device from a
 * firmware file: 0 when the job started, 14 while another job runs, 2 for an unknown handle,
 * 3 without a path, 11. The job then reports through the callback: DFU STATUS CHANGED 3 for
 * the handle, milestones and progress, and at its end DFU STATUS CHANGED with the outcome
 * (6 done, 4 failed, ...). A receiver that went into its bootloader during the job (its
 * handle is then gone) is reported removed after that, with parameter 0; a receiver that
 * never left (an unusable file, a bootloader that never came) keeps its handle and can be
 * updated again. Unpairing and the pairing lock answer 14 while a job runs. Once a job's end
 * has been reported, these three calls made from the host's own thread wait the moment the
 * job needs to tidy up and then go ahead; made from inside the callback they answer 14 at
 * once. */
ROVASTATUS Rova_ForceDFU(ROVA_HANDLE handle, const char16_t* firmwarePath);

/* Constant texts of a status code and of an event code. */
const char* Rova_ErrorToString(ROVASTATUS status);
const char* Rova_EventToString(ROVA_EVENT event);

#ifdef __cplusplus
}
#endif

#endif /* ARVEX_ENGINE_ROVA_API_H */
