// Stands in for the SDK header of the same name in the type check only (see apple_sdk.h).
#import "apple_sdk.h"
