/* The reply timeout a client takes from its environment. */
#ifndef TVX_TIMEOUT_ENV_H
#define TVX_TIMEOUT_ENV_H

#define TVX_TIMEOUT_MAX_MS 3600000L

/* DV_IPC_NS_TIMEOUT_MS when it is nothing but decimal digits with a value of
   1 to TVX_TIMEOUT_MAX_MS; DV_IPC_NS_DEFAULT_TIMEOUT_MS otherwise. */
int tvx_timeout_from_env(void);

#endif
