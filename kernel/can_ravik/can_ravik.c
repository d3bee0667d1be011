// SPDX-License-Identifier: GPL-2.0-only OR BSD-3-Clause
/*
 * can_ravik: the RAVIK USB CAN interface (an FTDI chip and a PIC18 with an
 * ECAN controller) as a SocketCAN network device, through a tty line
 * discipline on the chip's serial port.
 *
 * The interface speaks framed messages at 500000 baud: 0xAC starts a
 * frame, 0xAD ends it, 0xAE makes the next byte plain. Every command is
 * acknowledged by a frame of its own type (the connect command by the
 * firmware version) and only one is in flight: the next goes out once the
 * last is acknowledged, an unacknowledged one is repeated every 2 s, and
 * after 10 repeats the link is given up. Received CAN frames come as
 * records laid out like the ECAN's receive buffer registers.
 *
 * The bit timing comes from the rule the CAN library uses
 * (bit_timing_rule.h).
 */

#include <linux/can.h>
#include <linux/can/dev.h>
#include <linux/can/error.h>
#include <linux/can/skb.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timer.h>
#include <linux/tty.h>
#include <linux/tty_ldisc.h>
#include <linux/workqueue.h>

#include "bit_timing_rule.h"

#define RAVIK_FRAME_START	0xAC
#define RAVIK_FRAME_END		0xAD
#define RAVIK_FRAME_ESCAPE	0xAE

#define RAVIK_TYPE_CONNECT	0
#define RAVIK_TYPE_LINE		1
#define RAVIK_TYPE_CAN		2
#define RAVIK_TYPE_KEEP_ALIVE	3
#define RAVIK_TYPE_LINE_STATUS	4
#define RAVIK_TYPE_RECEIVED	5
#define RAVIK_TYPE_BIT_TIMING	6

#define RAVIK_FIRMWARE_VERSION	0x0105
#define RAVIK_MAX_BODY		256	/* longer bodies are cut */
#define RAVIK_MAX_PAYLOAD	12	/* identifier and 8 data bytes */
#define RAVIK_WIRE_MAX		(2 + 2 * (1 + RAVIK_MAX_PAYLOAD))
#define RAVIK_RECORD_HEAD	9	/* SIDH SIDL EIDH EIDL DLC, timestamp */
#define RAVIK_REPEATS		10
#define RAVIK_REPEAT_MS		2000
#define RAVIK_KEEP_ALIVE_MS	30000
/* How long opening waits for the firmware version: the first write and one repeat. */
#define RAVIK_CONNECT_WAIT_MS	(RAVIK_REPEAT_MS + 500)
/* A sent frame the interface returns comes within this of its acknowledgement. */
#define RAVIK_RETURN_MS		1000

#define RAVIK_TX_QUEUE_LEN	1000

#define RAVIK_ID_EXTENDED	BIT(31)
#define RAVIK_ID_REMOTE		BIT(30)
#define RAVIK_SIDL_EXTENDED	0x08
#define RAVIK_DLC_REMOTE	0x40

/* Commands waiting for the slot, sent in this order before any CAN frame. */
#define RAVIK_PENDING_BIT_TIMING	BIT(0)
#define RAVIK_PENDING_LINE		BIT(1)
#define RAVIK_PENDING_LINE_STATUS	BIT(2)

static int ldisc = N_DEVELOPMENT;
module_param(ldisc, int, 0444);
MODULE_PARM_DESC(ldisc, "line discipline number (default 29, N_DEVELOPMENT)");

enum ravik_link {
	RAVIK_DOWN,		/* the network device is down */
	RAVIK_CONNECTING,	/* connect sent, the version awaited */
	RAVIK_UP,		/* the right firmware answered */
	RAVIK_LOST,		/* no answer after the repeats */
	RAVIK_WRONG_FIRMWARE,	/* the version answered is not ours */
};

struct ravik {
	struct can_priv can;	/* first: the CAN device API's own */
	struct net_device *dev;
	struct tty_struct *tty;	/* NULL once detached */
	struct work_struct tx_work;
	struct timer_list timer;	/* the repeat or the keep-alive */
	wait_queue_head_t connect_wait;

	spinlock_t lock;	/* the fields below */
	enum ravik_link link;
	bool detached;

	/* The one frame in flight, kept whole for its repeats. */
	bool awaiting;
	u8 expected_type;
	int repeats_left;
	bool can_in_flight;	/* it is the echo skb's frame */
	u8 frame[RAVIK_WIRE_MAX];
	int frame_len;
	int tx_done;		/* bytes of frame the tty has taken */

	unsigned long pending;
	struct can_bittiming bittiming;	/* the last accepted, as shown */
	u8 registers[3];
	u8 line;
	u8 line_status;
	unsigned long given;	/* line commands given since the attach */
	u16 version;

	/* The last sent CAN frame, until the interface returns it. */
	bool return_expected;
	unsigned long return_until;
	struct can_frame sent;

	/* The frame being received. */
	u8 body[RAVIK_MAX_BODY];
	int received;
	bool escape;
	bool started;		/* a start byte came since the last end */
	bool cut;
};

/* Transmission. Called with the lock held. */

static void ravik_write_rest(struct ravik *rv)
{
	int n;

	if (!rv->tty || rv->tx_done >= rv->frame_len)
		return;
	set_bit(TTY_DO_WRITE_WAKEUP, &rv->tty->flags);
	n = rv->tty->ops->write(rv->tty, rv->frame + rv->tx_done,
				rv->frame_len - rv->tx_done);
	if (n > 0)
		rv->tx_done += n;
}

static void ravik_put(struct ravik *rv, int *len, u8 byte)
{
	if (byte == RAVIK_FRAME_START || byte == RAVIK_FRAME_END ||
	    byte == RAVIK_FRAME_ESCAPE)
		rv->frame[(*len)++] = RAVIK_FRAME_ESCAPE;
	rv->frame[(*len)++] = byte;
}

/* Puts one command in flight: written now, repeated until acknowledged. */
static void ravik_send(struct ravik *rv, u8 type, const u8 *payload, int n)
{
	int len = 0;
	int i;

	rv->frame[len++] = RAVIK_FRAME_START;
	ravik_put(rv, &len, type);
	for (i = 0; i < n; i++)
		ravik_put(rv, &len, payload[i]);
	rv->frame[len++] = RAVIK_FRAME_END;
	rv->frame_len = len;
	rv->tx_done = 0;
	rv->awaiting = true;
	rv->expected_type = type;
	rv->repeats_left = RAVIK_REPEATS;
	mod_timer(&rv->timer, jiffies + msecs_to_jiffies(RAVIK_REPEAT_MS));
	ravik_write_rest(rv);
}

/* The slot is free: the next waiting command, or CAN frames again. */
static void ravik_next(struct ravik *rv)
{
	if (rv->link != RAVIK_UP || rv->awaiting)
		return;
	if (rv->pending & RAVIK_PENDING_BIT_TIMING) {
		rv->pending &= ~RAVIK_PENDING_BIT_TIMING;
		ravik_send(rv, RAVIK_TYPE_BIT_TIMING, rv->registers,
			   sizeof(rv->registers));
	} else if (rv->pending & RAVIK_PENDING_LINE) {
		rv->pending &= ~RAVIK_PENDING_LINE;
		ravik_send(rv, RAVIK_TYPE_LINE, &rv->line, 1);
	} else if (rv->pending & RAVIK_PENDING_LINE_STATUS) {
		rv->pending &= ~RAVIK_PENDING_LINE_STATUS;
		ravik_send(rv, RAVIK_TYPE_LINE_STATUS, &rv->line_status, 1);
	} else {
		mod_timer(&rv->timer,
			  jiffies + msecs_to_jiffies(RAVIK_KEEP_ALIVE_MS));
		if (!netif_carrier_ok(rv->dev))
			netif_carrier_on(rv->dev);
		netif_wake_queue(rv->dev);
	}
}

/* Opening and restarting: a fresh conversation from the connect command. */
static void ravik_connect(struct ravik *rv)
{
	rv->link = RAVIK_CONNECTING;
	rv->awaiting = false;
	rv->can_in_flight = false;
	rv->return_expected = false;
	rv->received = 0;
	rv->escape = false;
	rv->started = false;
	rv->cut = false;
	rv->version = 0;
	rv->pending = RAVIK_PENDING_BIT_TIMING | rv->given;
	ravik_send(rv, RAVIK_TYPE_CONNECT, NULL, 0);
}

/* The link is over: nothing in flight, no echo to come. */
static void ravik_drop_in_flight(struct ravik *rv, unsigned long *counter)
{
	rv->awaiting = false;
	if (rv->can_in_flight) {
		rv->can_in_flight = false;
		can_free_echo_skb(rv->dev, 0, NULL);
		(*counter)++;
	}
}

static void ravik_give_up(struct ravik *rv)
{
	struct net_device *dev = rv->dev;
	struct can_frame *cf;
	struct sk_buff *skb;

	netdev_err(dev, "the interface did not answer %d repeats: link lost\n",
		   RAVIK_REPEATS);
	ravik_drop_in_flight(rv, &dev->stats.tx_errors);
	rv->link = RAVIK_LOST;
	netif_stop_queue(dev);
	wake_up_all(&rv->connect_wait);

	skb = alloc_can_err_skb(dev, &cf);
	if (skb) {
		cf->can_id |= CAN_ERR_TX_TIMEOUT | CAN_ERR_BUSOFF;
		netif_rx(skb);
	}
	rv->can.state = CAN_STATE_BUS_OFF;
	rv->can.can_stats.bus_off++;
	/* Carrier off; with restart-ms set the CAN core restarts the link. */
	can_bus_off(dev);
}

static void ravik_timer(struct timer_list *t)
{
	struct ravik *rv = from_timer(rv, t, timer);

	spin_lock_bh(&rv->lock);
	if (rv->link != RAVIK_UP && rv->link != RAVIK_CONNECTING)
		goto out;
	if (!rv->awaiting) {
		/* Quiet for 30 s: the interface hears from us. */
		ravik_send(rv, RAVIK_TYPE_KEEP_ALIVE, NULL, 0);
		netif_stop_queue(rv->dev);
	} else if (rv->repeats_left > 0) {
		rv->repeats_left--;
		if (rv->tx_done >= rv->frame_len)
			rv->tx_done = 0;
		ravik_write_rest(rv);
		mod_timer(&rv->timer,
			  jiffies + msecs_to_jiffies(RAVIK_REPEAT_MS));
	} else {
		ravik_give_up(rv);
	}
out:
	spin_unlock_bh(&rv->lock);
}

static void ravik_tx_work(struct work_struct *work)
{
	struct ravik *rv = container_of(work, struct ravik, tx_work);

	spin_lock_bh(&rv->lock);
	if (rv->tty) {
		if (rv->tx_done >= rv->frame_len)
			clear_bit(TTY_DO_WRITE_WAKEUP, &rv->tty->flags);
		else if (rv->link != RAVIK_DOWN)
			ravik_write_rest(rv);
	}
	spin_unlock_bh(&rv->lock);
}

/* Reception. Called with the lock held. */

static bool ravik_same_frame(const struct can_frame *a,
			     const struct can_frame *b)
{
	if (a->can_id != b->can_id || a->len != b->len)
		return false;
	return (a->can_id & CAN_RTR_FLAG) || !memcmp(a->data, b->data, a->len);
}

static void ravik_record(struct ravik *rv, const u8 *r, int len)
{
	struct net_device *dev = rv->dev;
	struct can_frame frame = {};
	struct can_frame *cf;
	struct sk_buff *skb;

	if (r[1] & RAVIK_SIDL_EXTENDED)
		frame.can_id = CAN_EFF_FLAG | (u32)r[0] << 21 |
			       (u32)(r[1] >> 5) << 18 | (u32)(r[1] & 0x03) << 16 |
			       (u32)r[2] << 8 | r[3];
	else
		frame.can_id = (u32)r[0] << 3 | r[1] >> 5;
	frame.len = len;
	if (r[4] & RAVIK_DLC_REMOTE)
		frame.can_id |= CAN_RTR_FLAG;
	else
		memcpy(frame.data, r + RAVIK_RECORD_HEAD, len);

	/* The interface returns what it sent: the echo stood for it. */
	if (rv->return_expected) {
		if (rv->can_in_flight ||
		    time_before(jiffies, rv->return_until)) {
			if (ravik_same_frame(&frame, &rv->sent)) {
				rv->return_expected = false;
				return;
			}
		} else {
			rv->return_expected = false;
		}
	}

	skb = alloc_can_skb(dev, &cf);
	if (!skb) {
		dev->stats.rx_dropped++;
		return;
	}
	*cf = frame;
	dev->stats.rx_packets++;
	if (!(frame.can_id & CAN_RTR_FLAG))
		dev->stats.rx_bytes += frame.len;
	netif_rx(skb);
}

/* A type-5 body: records back to back, each 9 bytes and its data. */
static void ravik_records(struct ravik *rv)
{
	int pos = 1;

	/*
	 * Only a connected interface's traffic is taken: before the version
	 * answer, or after the link was given up, records are the late
	 * answers of an earlier conversation (returns of given-up frames).
	 */
	if (rv->link != RAVIK_UP) {
		rv->dev->stats.rx_dropped++;
		return;
	}

	while (pos + RAVIK_RECORD_HEAD <= rv->received) {
		const u8 *r = rv->body + pos;
		int len = r[4] & 0x0F;

		if (len > CAN_MAX_DLEN)
			len = 0;	/* the record carries no data then */
		if (pos + RAVIK_RECORD_HEAD + len > rv->received)
			break;
		ravik_record(rv, r, len);
		pos += RAVIK_RECORD_HEAD + len;
	}
	/* Up to two bytes after the last record are allowed. */
	if (rv->received - pos > 2)
		rv->dev->stats.rx_length_errors++;
}

static void ravik_version(struct ravik *rv)
{
	struct net_device *dev = rv->dev;

	if (rv->received >= 3)
		rv->version = rv->body[1] | rv->body[2] << 8;
	if (rv->received >= 3 && rv->version == RAVIK_FIRMWARE_VERSION) {
		if (rv->link == RAVIK_CONNECTING) {
			rv->link = RAVIK_UP;
			rv->can.state = CAN_STATE_ERROR_ACTIVE;
			wake_up_all(&rv->connect_wait);
		}
		return;
	}
	if (rv->link != RAVIK_CONNECTING && rv->link != RAVIK_UP)
		return;
	netdev_err(dev, "the interface's firmware is version %u.%02x, this driver needs %u.%02x: flash the right firmware\n",
		   rv->version >> 8, rv->version & 0xFF,
		   RAVIK_FIRMWARE_VERSION >> 8, RAVIK_FIRMWARE_VERSION & 0xFF);
	ravik_drop_in_flight(rv, &dev->stats.tx_dropped);
	rv->link = RAVIK_WRONG_FIRMWARE;
	netif_stop_queue(dev);
	netif_carrier_off(dev);
	wake_up_all(&rv->connect_wait);
}

static void ravik_frame_done(struct ravik *rv)
{
	u8 type = rv->body[0];

	if (rv->cut)
		rv->dev->stats.rx_over_errors++;
	if (rv->received == 0)
		return;		/* an empty body says nothing */
	if (type == RAVIK_TYPE_CONNECT)
		ravik_version(rv);
	else if (type == RAVIK_TYPE_RECEIVED)
		ravik_records(rv);
	if (!rv->awaiting || type != rv->expected_type) {
		/* A frame while nothing is in flight: the line is not quiet. */
		if (!rv->awaiting && rv->link == RAVIK_UP)
			mod_timer(&rv->timer,
				  jiffies + msecs_to_jiffies(RAVIK_KEEP_ALIVE_MS));
		return;
	}

	/* The acknowledgement of the frame in flight. */
	rv->awaiting = false;
	del_timer(&rv->timer);
	if (rv->can_in_flight) {
		struct net_device *dev = rv->dev;

		rv->can_in_flight = false;
		dev->stats.tx_packets++;
		dev->stats.tx_bytes += can_get_echo_skb(dev, 0, NULL);
		rv->return_until = jiffies + msecs_to_jiffies(RAVIK_RETURN_MS);
	}
	ravik_next(rv);
}

static void ravik_receive_byte(struct ravik *rv, u8 b)
{
	if (rv->escape) {
		rv->escape = false;
	} else if (b == RAVIK_FRAME_START) {
		rv->received = 0;
		rv->started = true;
		rv->cut = false;
		return;
	} else if (b == RAVIK_FRAME_END) {
		/* The tail of a frame joined midway is no frame. */
		if (rv->started)
			ravik_frame_done(rv);
		rv->received = 0;
		rv->started = false;
		rv->cut = false;
		return;
	} else if (b == RAVIK_FRAME_ESCAPE) {
		rv->escape = true;
		return;
	}
	if (rv->received < RAVIK_MAX_BODY)
		rv->body[rv->received++] = b;
	else
		rv->cut = true;
}

/* The network device. */

static void ravik_set_lines(struct ravik *rv, bool on)
{
	struct tty_struct *tty = rv->tty;
	unsigned int lines = TIOCM_DTR | TIOCM_RTS;

	if (tty && tty->ops->tiocmset)
		tty->ops->tiocmset(tty, on ? lines : 0, on ? 0 : lines);
}

static bool ravik_connect_over(struct ravik *rv)
{
	bool over;

	spin_lock_bh(&rv->lock);
	over = rv->link != RAVIK_CONNECTING;
	spin_unlock_bh(&rv->lock);
	return over;
}

static void ravik_stop_link(struct ravik *rv)
{
	spin_lock_bh(&rv->lock);
	ravik_drop_in_flight(rv, &rv->dev->stats.tx_dropped);
	rv->link = RAVIK_DOWN;
	spin_unlock_bh(&rv->lock);
	del_timer_sync(&rv->timer);
	cancel_work_sync(&rv->tx_work);
	ravik_set_lines(rv, false);
}

static int ravik_open(struct net_device *dev)
{
	struct ravik *rv = netdev_priv(dev);
	enum ravik_link link;
	int err;

	err = open_candev(dev);
	if (err)
		return err;
	netif_stop_queue(dev);
	netif_carrier_off(dev);

	spin_lock_bh(&rv->lock);
	if (rv->detached) {
		spin_unlock_bh(&rv->lock);
		close_candev(dev);
		return -ENODEV;
	}
	spin_unlock_bh(&rv->lock);
	ravik_set_lines(rv, true);

	spin_lock_bh(&rv->lock);
	ravik_connect(rv);
	spin_unlock_bh(&rv->lock);

	wait_event_interruptible_timeout(rv->connect_wait,
					 ravik_connect_over(rv),
					 msecs_to_jiffies(RAVIK_CONNECT_WAIT_MS));
	spin_lock_bh(&rv->lock);
	link = rv->link;
	spin_unlock_bh(&rv->lock);
	if (link == RAVIK_WRONG_FIRMWARE || link == RAVIK_LOST) {
		ravik_stop_link(rv);
		close_candev(dev);
		return link == RAVIK_LOST ? -ETIMEDOUT : -EPROTO;
	}
	if (link == RAVIK_CONNECTING)
		netdev_warn(dev, "no answer from the interface yet: repeating the connect command\n");
	return 0;
}

static int ravik_stop(struct net_device *dev)
{
	struct ravik *rv = netdev_priv(dev);

	netif_stop_queue(dev);
	ravik_stop_link(rv);
	rv->can.state = CAN_STATE_STOPPED;
	close_candev(dev);
	return 0;
}

static netdev_tx_t ravik_start_xmit(struct sk_buff *skb,
				    struct net_device *dev)
{
	struct ravik *rv = netdev_priv(dev);
	struct can_frame *cf = (struct can_frame *)skb->data;
	u8 payload[RAVIK_MAX_PAYLOAD] = {};
	u32 id;

	if (can_dev_dropped_skb(dev, skb))
		return NETDEV_TX_OK;

	spin_lock_bh(&rv->lock);
	if (rv->link != RAVIK_UP || rv->awaiting) {
		/* The queue is stopped whenever the slot is taken. */
		netif_stop_queue(dev);
		spin_unlock_bh(&rv->lock);
		return NETDEV_TX_BUSY;
	}
	netif_stop_queue(dev);

	if (cf->can_id & CAN_EFF_FLAG)
		id = (cf->can_id & CAN_EFF_MASK) | RAVIK_ID_EXTENDED;
	else
		id = cf->can_id & CAN_SFF_MASK;
	if (cf->can_id & CAN_RTR_FLAG)
		id |= RAVIK_ID_REMOTE;
	payload[0] = id;
	payload[1] = id >> 8;
	payload[2] = id >> 16;
	payload[3] = id >> 24;
	if (!(cf->can_id & CAN_RTR_FLAG))
		memcpy(payload + 4, cf->data, cf->len);

	rv->sent = *cf;
	rv->sent.can_id &= CAN_EFF_FLAG | CAN_RTR_FLAG |
			   ((cf->can_id & CAN_EFF_FLAG) ? CAN_EFF_MASK : CAN_SFF_MASK);
	rv->return_expected = true;
	can_put_echo_skb(skb, dev, 0, 0);
	rv->can_in_flight = true;
	ravik_send(rv, RAVIK_TYPE_CAN, payload, 4 + cf->len);
	spin_unlock_bh(&rv->lock);
	return NETDEV_TX_OK;
}

static const struct net_device_ops ravik_netdev_ops = {
	.ndo_open = ravik_open,
	.ndo_stop = ravik_stop,
	.ndo_start_xmit = ravik_start_xmit,
	.ndo_change_mtu = can_change_mtu,
};

/*
 * The CAN core rounds a requested rate to a divisor of the 40 MHz clock
 * before the driver sees it; these ranges let it find one for any rate,
 * so that the driver's own rule (the library's) has the last word.
 */
static const struct can_bittiming_const ravik_bittiming_const = {
	.name = "can_ravik",
	.tseg1_min = 2,
	.tseg1_max = 16,
	.tseg2_min = 1,
	.tseg2_max = 8,
	.sjw_max = 1,
	.brp_min = 2,
	.brp_max = 1 << 22,
	.brp_inc = 2,
};

static int ravik_set_bittiming(struct net_device *dev)
{
	struct ravik *rv = netdev_priv(dev);
	struct can_bittiming *bt = &rv->can.bittiming;
	struct ravik_bit_rate_verdict v = ravik_check_bit_rate(bt->bitrate);
	struct ravik_bit_timing t;
	int s;

	if (!v.accepted) {
		netdev_err(dev, "bit rate %u cannot be made: the interface takes %d to %d bit/s, within %d %% of a rate it makes; the nearest the interface makes is %d bit/s\n",
			   bt->bitrate, RAVIK_LOWEST_BIT_RATE,
			   RAVIK_HIGHEST_BIT_RATE,
			   RAVIK_BIT_RATE_TOLERANCE_PERCENT, v.nearest);
		*bt = rv->bittiming;
		return -EINVAL;
	}
	t = ravik_choose_bit_timing(bt->bitrate);
	s = t.segment;
	bt->bitrate = ravik_candidate_rate(t.prescaler, s);
	bt->brp = 2 * t.prescaler;
	bt->tq = 2 * t.prescaler * (1000000000 / RAVIK_ECAN_CLOCK_HZ);
	bt->prop_seg = s;
	bt->phase_seg1 = s;
	bt->phase_seg2 = s;
	bt->sjw = 1;
	bt->sample_point = 1000 * (1 + 2 * s) / (1 + 3 * s);

	spin_lock_bh(&rv->lock);
	memcpy(rv->registers, t.registers, sizeof(rv->registers));
	rv->bittiming = *bt;
	spin_unlock_bh(&rv->lock);
	return 0;
}

static int ravik_set_mode(struct net_device *dev, enum can_mode mode)
{
	struct ravik *rv = netdev_priv(dev);

	if (mode != CAN_MODE_START)
		return -EOPNOTSUPP;
	/* The carrier comes back with the firmware's answer. */
	netif_carrier_off(dev);
	spin_lock_bh(&rv->lock);
	if (rv->link == RAVIK_LOST)
		ravik_connect(rv);
	spin_unlock_bh(&rv->lock);
	return 0;
}

/* Line selection and line status: /sys/class/net/canN/ravik/. */

static ssize_t ravik_show(struct device *d, u8 value, char *buf)
{
	return sysfs_emit(buf, "%u\n", value);
}

static ssize_t ravik_store(struct device *d, const char *buf, size_t count,
			   unsigned long bit)
{
	struct ravik *rv = netdev_priv(to_net_dev(d));
	u8 value;
	int err;

	err = kstrtou8(buf, 0, &value);
	if (err)
		return err;
	spin_lock_bh(&rv->lock);
	if (bit == RAVIK_PENDING_LINE)
		rv->line = value;
	else
		rv->line_status = value;
	rv->given |= bit;
	if (rv->link == RAVIK_UP) {
		rv->pending |= bit;
		if (!rv->awaiting) {
			netif_stop_queue(rv->dev);
			ravik_next(rv);
		}
	}
	spin_unlock_bh(&rv->lock);
	return count;
}

static ssize_t line_show(struct device *d, struct device_attribute *a,
			 char *buf)
{
	return ravik_show(d, ((struct ravik *)netdev_priv(to_net_dev(d)))->line,
			  buf);
}

static ssize_t line_store(struct device *d, struct device_attribute *a,
			  const char *buf, size_t count)
{
	return ravik_store(d, buf, count, RAVIK_PENDING_LINE);
}

static ssize_t line_status_show(struct device *d, struct device_attribute *a,
				char *buf)
{
	return ravik_show(d,
			  ((struct ravik *)netdev_priv(to_net_dev(d)))->line_status,
			  buf);
}

static ssize_t line_status_store(struct device *d, struct device_attribute *a,
				 const char *buf, size_t count)
{
	return ravik_store(d, buf, count, RAVIK_PENDING_LINE_STATUS);
}

static ssize_t firmware_version_show(struct device *d,
				     struct device_attribute *a, char *buf)
{
	struct ravik *rv = netdev_priv(to_net_dev(d));
	u16 version;

	spin_lock_bh(&rv->lock);
	version = rv->version;
	spin_unlock_bh(&rv->lock);
	return sysfs_emit(buf, "%u.%02x\n", version >> 8, version & 0xFF);
}

static DEVICE_ATTR_RW(line);
static DEVICE_ATTR_RW(line_status);
static DEVICE_ATTR_RO(firmware_version);

static struct attribute *ravik_attrs[] = {
	&dev_attr_line.attr,
	&dev_attr_line_status.attr,
	&dev_attr_firmware_version.attr,
	NULL,
};

static const struct attribute_group ravik_attr_group = {
	.name = "ravik",
	.attrs = ravik_attrs,
};

/* The line discipline. */

static int ravik_ldisc_open(struct tty_struct *tty)
{
	struct net_device *dev;
	struct ravik *rv;
	int err;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	if (!tty->ops->write)
		return -EOPNOTSUPP;

	dev = alloc_candev(sizeof(*rv), 1);
	if (!dev)
		return -ENOMEM;
	rv = netdev_priv(dev);
	rv->dev = dev;
	rv->tty = tty;
	spin_lock_init(&rv->lock);
	INIT_WORK(&rv->tx_work, ravik_tx_work);
	timer_setup(&rv->timer, ravik_timer, 0);
	init_waitqueue_head(&rv->connect_wait);
	rv->link = RAVIK_DOWN;

	dev->netdev_ops = &ravik_netdev_ops;
	dev->flags |= IFF_ECHO;
	/*
	 * With one frame in flight the queue stops after each; a writer then
	 * waits for its socket's send buffer (some 250 frames) rather than
	 * see the queue overflow and its write refused.
	 */
	dev->tx_queue_len = RAVIK_TX_QUEUE_LEN;
	dev->sysfs_groups[0] = &ravik_attr_group;
	rv->can.clock.freq = RAVIK_ECAN_CLOCK_HZ;
	rv->can.bittiming_const = &ravik_bittiming_const;
	rv->can.do_set_bittiming = ravik_set_bittiming;
	rv->can.do_set_mode = ravik_set_mode;

	tty->receive_room = 65536;
	tty->disc_data = rv;
	/* N_TTY may have throttled the port while nobody read it. */
	tty_unthrottle(tty);
	err = register_candev(dev);
	if (err) {
		tty->disc_data = NULL;
		free_candev(dev);
		return err;
	}
	netdev_info(dev, "can_ravik on %s\n", tty->name);
	return 0;
}

/*
 * A hang-up (the interface unplugged) and a close both end the network
 * device; only the close, which always follows, frees it, as the tty's
 * receive path may still be in it during a hang-up.
 */
static void ravik_detach(struct ravik *rv)
{
	spin_lock_bh(&rv->lock);
	if (rv->detached) {
		spin_unlock_bh(&rv->lock);
		return;
	}
	rv->detached = true;
	spin_unlock_bh(&rv->lock);

	/* Stops the link first when the device is up. */
	unregister_candev(rv->dev);

	spin_lock_bh(&rv->lock);
	rv->tty = NULL;
	spin_unlock_bh(&rv->lock);
	del_timer_sync(&rv->timer);
	cancel_work_sync(&rv->tx_work);
}

static void ravik_ldisc_hangup(struct tty_struct *tty)
{
	struct ravik *rv = tty->disc_data;

	if (rv)
		ravik_detach(rv);
}

static void ravik_ldisc_close(struct tty_struct *tty)
{
	struct ravik *rv = tty->disc_data;

	if (!rv)
		return;
	ravik_detach(rv);
	tty->disc_data = NULL;
	netdev_info(rv->dev, "can_ravik off %s\n", tty->name);
	free_candev(rv->dev);
}

static void ravik_ldisc_receive(struct tty_struct *tty,
				const unsigned char *cp, const char *fp,
				int count)
{
	struct ravik *rv = tty->disc_data;

	if (!rv)
		return;
	spin_lock_bh(&rv->lock);
	if (rv->link == RAVIK_DOWN || rv->detached)
		goto out;
	for (; count > 0; count--, cp++) {
		if (fp && *fp++) {
			rv->dev->stats.rx_errors++;
			continue;
		}
		ravik_receive_byte(rv, *cp);
	}
out:
	spin_unlock_bh(&rv->lock);
}

static void ravik_ldisc_write_wakeup(struct tty_struct *tty)
{
	struct ravik *rv = tty->disc_data;

	if (rv)
		schedule_work(&rv->tx_work);
}

static int ravik_ldisc_ioctl(struct tty_struct *tty, unsigned int cmd,
			     unsigned long arg)
{
	struct ravik *rv = tty->disc_data;
	char name[IFNAMSIZ];

	switch (cmd) {
	case SIOCGIFNAME:
		if (!rv || rv->detached)
			return -ENODEV;
		rtnl_lock();
		strscpy(name, rv->dev->name, sizeof(name));
		rtnl_unlock();
		if (copy_to_user((void __user *)arg, name, strlen(name) + 1))
			return -EFAULT;
		return 0;
	case SIOCSIFHWADDR:
		return -EINVAL;
	default:
		return tty_mode_ioctl(tty, cmd, arg);
	}
}

/* A holder waiting on the tty wakes at a hang-up. */
static __poll_t ravik_ldisc_poll(struct tty_struct *tty, struct file *file,
				 struct poll_table_struct *wait)
{
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (tty_hung_up_p(file) || test_bit(TTY_OTHER_CLOSED, &tty->flags))
		return EPOLLHUP;
	return 0;
}

static struct tty_ldisc_ops ravik_ldisc = {
	.owner = THIS_MODULE,
	.name = "can_ravik",
	.open = ravik_ldisc_open,
	.close = ravik_ldisc_close,
	.hangup = ravik_ldisc_hangup,
	.ioctl = ravik_ldisc_ioctl,
	.poll = ravik_ldisc_poll,
	.receive_buf = ravik_ldisc_receive,
	.write_wakeup = ravik_ldisc_write_wakeup,
};

static int __init ravik_init(void)
{
	int err;

	if (ldisc <= N_TTY || ldisc >= NR_LDISCS) {
		pr_err("can_ravik: ldisc=%d is no line discipline number (1-%d)\n",
		       ldisc, NR_LDISCS - 1);
		return -EINVAL;
	}
	ravik_ldisc.num = ldisc;
	err = tty_register_ldisc(&ravik_ldisc);
	if (err)
		pr_err("can_ravik: line discipline %d is taken (%d)\n", ldisc,
		       err);
	else
		pr_info("can_ravik: line discipline %d\n", ldisc);
	return err;
}

static void __exit ravik_exit(void)
{
	/* A module in use by an attached tty is not unloaded. */
	tty_unregister_ldisc(&ravik_ldisc);
}

module_init(ravik_init);
module_exit(ravik_exit);

MODULE_DESCRIPTION("RAVIK USB CAN interface as a SocketCAN device, a tty line discipline");
MODULE_LICENSE("Dual BSD/GPL");
MODULE_ALIAS_LDISC(N_DEVELOPMENT);
